/*
 * qlx: configuration of the ports of the device-communication service.
 *
 * Every function except QLX_GetVersion takes a target first:
 *   NULL or ""        the property files of this machine (data folder "zorvel/quillane");
 *   "host:port"       one request to the service at host and TCP port;
 *   ":" (empty host)  the service on this machine through its local pipe.
 *
 * Every function returns a result code, QLX_OK (0) on success. Text is NUL-terminated
 * UTF-16; counts of text are in UTF-16 code units, sizes of binary values in bytes.
 *
 * Buffer contract of the functions that return data: the caller sets *count (or *size) to
 * the capacity of its buffer; the function stores the needed size there. When the capacity
 * is below the needed size, or the buffer is NULL, the result is QLX_ERR_BUFFER_TOO_SMALL
 * and the buffer is not written: pass NULL first to learn the size, then allocate.
 * A name list (ports, custom keys) is each name followed by a NUL, and one more NUL after
 * the last name; an empty list has size 0.
 *
 * The functions may be called from any thread. Local calls of one process are serialised
 * by a lock inside the library, local calls of different processes by a lock per file.
 */
#ifndef QLX_QLX_H
#define QLX_QLX_H

#include <stdint.h>
#include <stddef.h>

#ifdef _WIN32
#include <wchar.h>
typedef wchar_t QLX_CHAR;
#define QLX_CALL __stdcall
#else
#ifndef __cplusplus
#include <uchar.h> /* char16_t for C callers */
#endif
typedef char16_t QLX_CHAR;
#define QLX_CALL
#endif

#if defined(QLX_BUILDING_LIBRARY) && !defined(_WIN32)
#define QLX_API __attribute__((visibility("default")))
#else
#define QLX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QLX_OK                          0x00000000u
#define QLX_ERR_FAILED                  0x80000001u /* general failure, out of memory */
#define QLX_ERR_INVALID_ARGUMENT        0x80000003u /* NULL pointer, empty string, size 0, bad target */
#define QLX_ERR_NOT_CONNECTED           0x80000004u /* no open connection */
#define QLX_ERR_BUFFER_TOO_SMALL        0x80000009u /* needed size stored in the count */
#define QLX_ERR_CONNECT_FAILED          0x8000000Au /* the host or the local service could not be reached */
#define QLX_ERR_SEND_FAILED             0x8000000Bu /* the request could not be sent */
#define QLX_ERR_TIMEOUT                 0x8000000Du /* no reply within 3000 ms */
#define QLX_ERR_NO_FREE_PORT_NAME       0x20000001u /* all port names LMVPRT001..LMVPRT999 in use */
#define QLX_ERR_FILE_ACCESS_DENIED      0x20000003u /* the property file could not be opened */
#define QLX_ERR_FILE_BUSY               0x20000004u /* the property file is in use by another process */
#define QLX_ERR_FILE_NOT_FOUND          0x20000005u /* the property or capability file does not exist */
#define QLX_ERR_PATH_NOT_FOUND          0x20000006u /* a folder of the file's path is missing */
#define QLX_ERR_UNKNOWN_PROPERTY        0x20000008u /* unknown setting, wrong type, or no such capability */
#define QLX_ERR_CUSTOM_VALUE_NOT_FOUND  0x20000009u /* the custom value could not be read */
#define QLX_ERR_VALUE_UNAVAILABLE       0x2000000Au /* no stored value and no default, or not written */
#define QLX_ERR_PORT_NOT_FOUND          0x2000000Bu /* the named port does not exist */

/* The version text, "3.37.0.0": count must be at least 9. */
QLX_API uint32_t QLX_CALL QLX_GetVersion(QLX_CHAR* buffer, uint32_t count);

/* Ports. */
QLX_API uint32_t QLX_CALL QLX_EnumPortName(const QLX_CHAR* target, uint32_t* count, QLX_CHAR* buffer);
QLX_API uint32_t QLX_CALL QLX_AddPort(const QLX_CHAR* target, uint32_t* count, QLX_CHAR* buffer);
QLX_API uint32_t QLX_CALL QLX_DelPort(const QLX_CHAR* target, const QLX_CHAR* portName);

/* Settings of a port, by the identifiers of the property catalogue. A write refuses text with a
 * lone surrogate, which the files cannot hold, with QLX_ERR_INVALID_ARGUMENT, writing nothing.
 * A number above 2147483647 is stored whole but reads back as 2147483647. */
QLX_API uint32_t QLX_CALL QLX_GetPortConfigNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, uint32_t* value);
QLX_API uint32_t QLX_CALL QLX_GetPortConfigString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, uint32_t* count, QLX_CHAR* buffer);
QLX_API uint32_t QLX_CALL QLX_SetPortConfigNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, uint32_t value);
QLX_API uint32_t QLX_CALL QLX_SetPortConfigString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, const QLX_CHAR* value);
QLX_API uint32_t QLX_CALL QLX_DelPortConfig(const QLX_CHAR* target, const QLX_CHAR* portName,
                                            uint32_t propertyId);

/* Capabilities: allowed values, range and default of a setting; the derived value 21 of a port. */
QLX_API uint32_t QLX_CALL QLX_EnumPortCapabilityValue(const QLX_CHAR* target, uint32_t propertyId,
                                                      uint32_t* count, uint32_t* values);
QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityRange(const QLX_CHAR* target, uint32_t propertyId,
                                                     uint32_t* minValue, uint32_t* maxValue);
QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityDefault(const QLX_CHAR* target, uint32_t propertyId,
                                                       uint32_t* value);
QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityValue(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                     uint32_t capabilityId, uint32_t selector,
                                                     uint32_t* value);

/* Custom values of a port under keys of the caller's choice. The string get and set take every
 * key that begins with "PortConnector." for the one value "PortConnector"; the delete removes the
 * value under exactly its key when there is one, else that string. A write refuses with
 * QLX_ERR_INVALID_ARGUMENT, writing nothing, what would not read back whole: a binary value over
 * 4092 bytes, text with a lone surrogate, a key with a lone surrogate or of '/' alone. Numbers
 * read back as the settings' do. */
QLX_API uint32_t QLX_CALL QLX_EnumCustomValue(const QLX_CHAR* target, const QLX_CHAR* portName,
                                              uint32_t* count, QLX_CHAR* buffer);
QLX_API uint32_t QLX_CALL QLX_GetCustomValueNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* value);
QLX_API uint32_t QLX_CALL QLX_GetCustomValueString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* count, QLX_CHAR* buffer);
QLX_API uint32_t QLX_CALL QLX_GetCustomValueBinary(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* size, uint8_t* buffer);
QLX_API uint32_t QLX_CALL QLX_SetCustomValueNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t value);
QLX_API uint32_t QLX_CALL QLX_SetCustomValueString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, const QLX_CHAR* value);
QLX_API uint32_t QLX_CALL QLX_SetCustomValueBinary(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t size, const uint8_t* data);
QLX_API uint32_t QLX_CALL QLX_DelCustomValue(const QLX_CHAR* target, const QLX_CHAR* portName,
                                             const QLX_CHAR* key);

#ifdef __cplusplus
}
#endif

#endif /* QLX_QLX_H */
