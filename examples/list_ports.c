/*
 * list_ports: lists the ports with their model name and baud rate.
 *
 *   list_ports            the property files of this machine
 *   list_ports HOST:PORT  the service at HOST and TCP port PORT (":" for the local service)
 *
 * It shows the buffer contract of the library: a call with no buffer stores the needed size in
 * the count, the caller allocates that much and calls again. Between the two calls another
 * program may add a port, so the second call can still answer QLX_ERR_BUFFER_TOO_SMALL with a
 * larger size; the loops below simply go round again.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx/qlx.h"

/* Identifiers of the property catalogue. */
#define SETTING_MODEL_NAME 4u
#define SETTING_BAUD_RATE 5u

/* Rounds of "ask, allocate, fetch" before giving up on a list that keeps changing. */
#define FETCH_ROUNDS 8

/* Writes UTF-16 text to stdout as UTF-8; a lone surrogate becomes U+FFFD. */
static void print_text(const QLX_CHAR *text) {
  size_t i;
  for (i = 0; text[i] != 0; ++i) {
    unsigned long c = (unsigned long)(unsigned short)text[i];
    if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + ((unsigned long)text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      putchar((int)(0xC0 | (c >> 6)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      putchar((int)(0xE0 | (c >> 12)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else {
      putchar((int)(0xF0 | (c >> 18)));
      putchar((int)(0x80 | ((c >> 12) & 0x3F)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    }
  }
}

/* The port names as a name list (each name followed by a NUL, one more NUL after the last).
 * On QLX_OK *names is NULL when there is no port, else a buffer for the caller to free. */
static uint32_t get_port_names(const QLX_CHAR *target, QLX_CHAR **names) {
  QLX_CHAR *buffer = NULL;
  uint32_t capacity = 0;
  int attempt;
  for (attempt = 0; attempt < FETCH_ROUNDS; ++attempt) {
    uint32_t count = capacity;
    uint32_t rc = QLX_EnumPortName(target, &count, buffer);
    if (rc == QLX_OK && (buffer != NULL || count == 0)) {
      *names = buffer;
      return QLX_OK;
    }
    if (rc != QLX_OK && rc != QLX_ERR_BUFFER_TOO_SMALL) {
      free(buffer);
      return rc;
    }
    free(buffer);
    buffer = NULL;
    if (count == 0) { /* no ports: the size is 0 even without a buffer */
      *names = NULL;
      return QLX_OK;
    }
    buffer = (QLX_CHAR *)calloc(count, sizeof *buffer);
    if (buffer == NULL) return QLX_ERR_FAILED;
    capacity = count;
  }
  free(buffer);
  return QLX_ERR_BUFFER_TOO_SMALL;
}

/* A string setting of a port; on QLX_OK *value is a buffer for the caller to free. */
static uint32_t get_string_setting(const QLX_CHAR *target, const QLX_CHAR *port, uint32_t id, QLX_CHAR **value) {
  QLX_CHAR *buffer = NULL;
  uint32_t capacity = 0;
  int attempt;
  for (attempt = 0; attempt < FETCH_ROUNDS; ++attempt) {
    uint32_t count = capacity;
    uint32_t rc = QLX_GetPortConfigString(target, port, id, &count, buffer);
    if (rc == QLX_OK && buffer != NULL) {
      *value = buffer;
      return QLX_OK;
    }
    if (rc != QLX_OK && rc != QLX_ERR_BUFFER_TOO_SMALL) {
      free(buffer);
      return rc;
    }
    free(buffer);
    buffer = (QLX_CHAR *)calloc(count > 0 ? count : 1, sizeof *buffer);
    if (buffer == NULL) return QLX_ERR_FAILED;
    capacity = count;
  }
  free(buffer);
  return QLX_ERR_BUFFER_TOO_SMALL;
}

/* The target from the command line in UTF-16; host names are ASCII. NULL when it is not. */
static QLX_CHAR *make_target(const char *text) {
  size_t length = strlen(text);
  size_t i;
  QLX_CHAR *target = (QLX_CHAR *)calloc(length + 1, sizeof *target);
  if (target == NULL) return NULL;
  for (i = 0; i < length; ++i) {
    if ((unsigned char)text[i] >= 0x80) {
      free(target);
      return NULL;
    }
    target[i] = (QLX_CHAR)text[i];
  }
  return target;
}

int main(int argc, char **argv) {
  QLX_CHAR *target = NULL;
  QLX_CHAR *names = NULL;
  const QLX_CHAR *port;
  const QLX_CHAR *next;
  uint32_t rc;
  int status = 0;

  if (argc > 2) {
    fprintf(stderr, "usage: list_ports [HOST:PORT]\n");
    return 2;
  }
  if (argc == 2 && (target = make_target(argv[1])) == NULL) {
    fprintf(stderr, "list_ports: the target must be ASCII text, HOST:PORT\n");
    return 2;
  }

  rc = get_port_names(target, &names);
  if (rc != QLX_OK) {
    fprintf(stderr, "list_ports: listing the ports failed with 0x%08lX\n", (unsigned long)rc);
    free(target);
    return 1;
  }
  if (names == NULL) printf("no ports\n");

  for (port = names; port != NULL && *port != 0; port = next) {
    QLX_CHAR *model = NULL;
    uint32_t baud = 0;
    size_t length = 0;

    while (port[length] != 0) ++length;
    next = port + length + 1;
    print_text(port);
    rc = get_string_setting(target, port, SETTING_MODEL_NAME, &model);
    if (rc == QLX_OK) {
      printf("  model ");
      print_text(model);
      free(model);
    } else if (rc == QLX_ERR_VALUE_UNAVAILABLE) {
      printf("  model (unset)");
    } else {
      printf("  model (error 0x%08lX)", (unsigned long)rc);
      status = 1;
    }
    /* A number setting that is not stored answers with its default from the capability file. */
    rc = QLX_GetPortConfigNumber(target, port, SETTING_BAUD_RATE, &baud);
    if (rc == QLX_OK) {
      printf("  baud rate %lu\n", (unsigned long)baud);
    } else if (rc == QLX_ERR_VALUE_UNAVAILABLE || rc == QLX_ERR_FILE_NOT_FOUND) {
      printf("  baud rate (unset)\n"); /* no default, or no capability file */
    } else {
      printf("  baud rate (error 0x%08lX)\n", (unsigned long)rc);
      status = 1;
    }
  }

  free(names);
  free(target);
  return status;
}
