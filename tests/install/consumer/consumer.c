/* Uses the installed library: prints its version, adds a port and counts the ports. */
#include <stdio.h>
#include <stdlib.h>

#include <qlx/qlx.h>

int main(void) {
  QLX_CHAR version[16];
  QLX_CHAR name[16];
  QLX_CHAR *names;
  uint32_t count = sizeof name / sizeof name[0];
  uint32_t rc;
  uint32_t ports = 0;
  uint32_t i;

  if (QLX_GetVersion(version, sizeof version / sizeof version[0]) != QLX_OK) return 1;
  printf("version ");
  for (i = 0; version[i] != 0; ++i) putchar((char)version[i]);
  printf("\n");

  rc = QLX_AddPort(NULL, &count, name);
  if (rc != QLX_OK) {
    printf("add failed 0x%08lX\n", (unsigned long)rc);
    return 1;
  }
  /* Asks for the needed size. A port was just added, so the list cannot be empty and "buffer too
     small" is the expected answer. */
  count = 0;
  rc = QLX_EnumPortName(NULL, &count, NULL);
  if (rc != QLX_ERR_BUFFER_TOO_SMALL) return 1;
  names = (QLX_CHAR *)calloc(count, sizeof *names);
  if (names == NULL || QLX_EnumPortName(NULL, &count, names) != QLX_OK) return 1;
  /* The loop stops before the closing zero: for one name, count is 11, the zero at index 9 is
     counted and the one at index 10 is not. */
  for (i = 0; i + 1 < count; ++i) {
    if (names[i] == 0) ++ports;
  }
  free(names);
  printf("ports %lu\n", (unsigned long)ports);
  return 0;
}
