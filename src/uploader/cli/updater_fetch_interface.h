/* The plain C interface between ZEPRAUploaderCLI and its download module
 * (libzepra_updater_fetch.so). Only C types cross it: texts are UTF-8 and
 * NUL-terminated, failures are a code with a kind and a text, and nothing
 * allocated on one side is freed on the other. The module is built from its
 * own copy of the libraries, so no C++ object, exception or state is shared.
 *
 * The module exports one function, ZEPRA_UPDATER_FETCH_ENTRY_POINT, which
 * returns its table. The command takes a table only when `interface_version`
 * equals the version it was built with and `table_size` covers the table it
 * knows; any other module is refused with a cause that names both versions.
 * A change of any type or function below raises the version. */
#ifndef ZEPRA_UPLOADER_CLI_UPDATER_FETCH_INTERFACE_H
#define ZEPRA_UPLOADER_CLI_UPDATER_FETCH_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 2: the download carries the bound of the package (`max_bytes`). */
#define ZEPRA_UPDATER_FETCH_INTERFACE_VERSION 2u
#define ZEPRA_UPDATER_FETCH_ENTRY_POINT "zepra_updater_fetch_interface"

/* What a step reports on failure; both texts are cut to fit. */
typedef struct zepra_fetch_failure {
  char kind[64];      /* the failure's kind, e.g. "SSLError" */
  char message[2048]; /* its text */
} zepra_fetch_failure;

/* Receives each log record of the module's request layer: the logger's
 * name, the level number and the message. Called on the calling thread. */
typedef void (*zepra_fetch_log_fn)(void* context, const char* logger, int level,
                                   const char* message);

/* Receives each entry name that unpacking skipped as unsafe, in order. */
typedef void (*zepra_fetch_skipped_fn)(void* context, const char* name);

typedef struct zepra_fetch_download_request {
  const char* url;         /* a complete https URL */
  const char* destination; /* the file that receives the body */
  const char* ca_bundle;   /* authorities to trust instead of the system's; NULL: the system's */
  int64_t stall_timeout_seconds; /* no data for this long ends the transfer */
  int64_t max_redirects;
  uint64_t max_bytes; /* the body may be this long at most: a longer one ends
                         the transfer as it passes the bound (a failure of
                         kind "ContentTooLarge"), leaving no more than that */
  zepra_fetch_log_fn log;
  void* log_context;
} zepra_fetch_download_request;

typedef struct zepra_fetch_extract_request {
  const char* archive;
  const char* destination; /* an existing folder */
  uint64_t max_total_bytes;
  uint64_t max_entries;
  uint64_t max_expansion_ratio;
  uint64_t expansion_allowance;
  zepra_fetch_skipped_fn skipped;
  void* skipped_context;
  zepra_fetch_log_fn log;
  void* log_context;
} zepra_fetch_extract_request;

typedef struct zepra_updater_fetch_table {
  uint32_t interface_version; /* ZEPRA_UPDATER_FETCH_INTERFACE_VERSION */
  uint32_t table_size;        /* sizeof(zepra_updater_fetch_table) */
  /* Streams the URL into the destination. Returns 0 and sets *status to the
   * HTTP status (the file holds the body only below 400), or -1 with
   * *failure filled when the request could not be made or completed. */
  int (*download)(const zepra_fetch_download_request* request, long* status,
                  zepra_fetch_failure* failure);
  /* Unpacks the ZIP archive within the caps. Returns 0 and sets *extracted
   * to the number of files and folders written, or -1 with *failure filled
   * (kind "ArchiveError" for an archive that cannot be read or unpacked). */
  int (*extract)(const zepra_fetch_extract_request* request, uint64_t* extracted,
                 zepra_fetch_failure* failure);
} zepra_updater_fetch_table;

typedef const zepra_updater_fetch_table* (*zepra_updater_fetch_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
