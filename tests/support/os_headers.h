// The operating system's own headers, for the test files that call the system directly:
// <windows.h> without its rarely used parts and without the min and max macros on Windows;
// <unistd.h> and <sys/stat.h> on POSIX.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
