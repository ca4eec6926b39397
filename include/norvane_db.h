/*
 * libnorvane_db: an embedded multi-model database in one shared library.
 *
 * Everything a host needs is in this comment and beside each function below.
 *
 * CALLING. Every function has C linkage and runs on the calling thread; the library starts
 * no threads. Texts in and out are NUL-terminated UTF-8; JSON arguments and results are
 * JSON texts. A database is a file (by convention "*.nvx") with its write-ahead log beside
 * it ("<file>.wal"); norvane_open creates the file when it does not exist.
 *
 * WHO FREES WHAT.
 *   - Every function declared to return `char*` hands the caller a new text: release it
 *     exactly once with norvane_free_string (NULL is allowed), never with free().
 *   - Functions returning `const char*` (norvane_last_error, norvane_last_error_json,
 *     norvane_get_error_details, norvane_last_error_ex, norvane_version) return texts the
 *     library keeps: never free them. A last-error text stays valid until the same thread's
 *     next call that clears or sets its last error; copy it if you need it longer.
 *   - A handle is released by norvane_close and must not be used afterwards.
 *   - From Python's ctypes, declare every `char*` result as c_void_p, not c_char_p:
 *     c_char_p copies the text into a bytes object and drops the pointer, so it can never
 *     be freed. Read it with ctypes.string_at(ptr) (or cast(ptr, c_char_p).value), then
 *     pass ptr to norvane_free_string (argtypes [c_void_p]). The `const char*` readers may
 *     use c_char_p.
 *
 * FAILURES. A function reports failure only through its result (NULL, -1, or 0 where
 * its comment says so); the reason is the calling thread's last error. norvane_last_error
 * gives one line, "CODE: message" for an engine error (for example
 * "NVX-IO-001: Database file 'database' not found") or a plain message for a refused
 * argument; norvane_last_error_json gives {"code","message","context","suggestions",
 * "doc_link"}, whose "code" (NVX-<AUTH|TABLE|QUERY|TXN|IO|FFI>-<nnn>, 099 for the
 * unspecific error of a category, NVX-FFI-099 for plain messages) is the stable thing to
 * branch on. Opening answers NVX-IO-001 for a missing file or folder, NVX-IO-002 for a
 * refused permission, NVX-IO-004 for a file another handle has open, NVX-AUTH-001 for a
 * wrong password. File paths in error texts are replaced by "<path>". Nearly every
 * function clears the last error first, so after a success both readers return NULL;
 * norvane_close, norvane_sync, norvane_table_exists, norvane_set_auto_create_tables,
 * norvane_get_engine_type and norvane_watchdog leave an earlier error in place (a failure they report still replaces it). Last errors are per
 * thread: read them on the thread that made the call.
 *
 * WRITES. A write call (insert, update, delete, create or drop table, statements that
 * write) that fails has changed no record that a later read or reopen can see; only a
 * generated id number and an automatically created table stay taken. A call that succeeds
 * survives the process being killed (the one exception: time-series points, which reach
 * their file in batches; see norvane_insert_measurement). If a sync fails (norvane_sync,
 * norvane_close, or the one the library runs itself after a write, which still succeeds),
 * the handle turns read-only: every later write fails, before it writes anything, with an
 * error saying the database must be reopened, and norvane_last_error after norvane_sync or
 * norvane_close shows it. A later successful sync does not lift this; reopening does.
 * norvane_sync and norvane_close make the model stores' changes durable too: once either
 * returns, every change a store acknowledged before it survives a power cut. A store that
 * cannot be made durable makes the call say so in the last error (a plain message, unless
 * the database's own sync failed too); the handle stays writable, and the next norvane_sync
 * forces again what is still owed.
 *
 * THREADS AND FILES. Threads may share a handle: each call on it (norvane_close aside)
 * holds the handle's lock, so calls on one handle run one at a time. One thread per handle
 * is fastest; different handles run in parallel. Close a handle only after every other
 * call on it has returned. One writer per file: an open handle
 * holds an exclusive lock on its database file until norvane_close (or the process's
 * end). Opening a file that is open already, in this process or another, fails at once,
 * changing nothing, with NVX-IO-004 "Database file 'database' is locked by another
 * handle". Each kind of model store of a folder also belongs to one handle at a time
 * (see STORES).
 *
 * STATEMENTS. norvane_query answers in one of two ways.
 *   - The SELECT shortcut takes a statement whose trimmed text begins with SELECT (any
 *     letter case) and contains " FROM " with a plain space on each side. It reads the
 *     whole table named after FROM, keeps the records for which every WHERE condition
 *     holds, sorts by one numeric ORDER BY field (DESC for descending; a record without
 *     a number there sorts as 0), applies LIMIT n, and answers
 *     {"count":n,"ok":true,"rows":[...]} with whole records as stored. A condition is
 *     `field op value` with op one of >=, <=, !=, LIKE (% and _), >, <, =; conditions are
 *     joined by an upper-case AND; a value that reads as a number compares as a number
 *     ('007' is 7), else text compares case-blind for ASCII letters. A table that does not
 *     exist answers "count":0. Keywords inside quoted values do not count. It ignores the
 *     column list, JOIN and aggregates (whole records come back) and GROUP BY, and it
 *     does not understand OFFSET (LIMIT 5 OFFSET 2 means no limit at all), OR or a
 *     lower-case `and`: after WHERE, such words become part of a condition's value, which
 *     then matches (almost) nothing.
 *   - Every other statement runs in the statement language (tables, INSERT, SELECT with
 *     JOIN and aggregates, UPDATE, DELETE, SEARCH, STATS, dot commands, HELP; neither way
 *     knows GROUP BY; a column list is read only to find aggregates such as COUNT(*):
 *     without one, every field of the rows is shown, whatever columns were named) and
 *     answers {"ok":true,"result":text} or {"ok":false,"result":error}. The text is a display for people: a SELECT answers
 *     with a box-drawn table in terminal colours, not JSON rows. To send a SELECT to the
 *     statement language, put a line break before FROM.
 *   - Both ways read the disk database, also on a handle opened with the RAM engine:
 *     tables in a RAM store are not seen by statements.
 *   norvane_query_safe binds ?1..?N from a JSON array first, each as exactly one literal.
 *
 * STORES. The graph, vector, time-series and streaming stores are kept in the folders
 * "_graph", "_vector", "_timeseries" and "_streaming" beside the database file, opened on
 * a handle's first call that needs one. They belong to the folder, not to the file: every
 * database in the same folder sees the same stores.
 */
#ifndef NORVANE_DB_H
#define NORVANE_DB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NORVANE_API __attribute__((visibility("default")))
#else
#define NORVANE_API
#endif

/* Opaque database handle. */
typedef struct NorvaneHandle NorvaneHandle;

/* ---- Database lifecycle ------------------------------------------------- */

/* Opens the database file at `path`, creating it when it does not exist. NULL on failure. */
NORVANE_API NorvaneHandle* norvane_open(const char* path);
/* As norvane_open; a protected file needs its password, a new file is protected by it
   (at least 8 bytes). `password` may be NULL. */
NORVANE_API NorvaneHandle* norvane_open_with_password(const char* path, const char* password);
/* `engine` "RAM" gives a RAM database beside the file; anything else (or NULL) a disk one.
   `options_json` (may be NULL): {"password": text, "auto_create_tables": bool}. */
NORVANE_API NorvaneHandle* norvane_open_with_engine(const char* path, const char* engine, const char* options_json);
/* A RAM database with a memory limit in bytes (0 chooses one from physical memory). */
NORVANE_API NorvaneHandle* norvane_create_ram_db(const char* path, uint64_t memory_limit);
/* Syncs and closes the handle; it must not be used again. NULL is ignored. */
NORVANE_API void norvane_close(NorvaneHandle* handle);
/* Makes every acknowledged write durable and empties the write-ahead log. */
NORVANE_API void norvane_sync(NorvaneHandle* handle);
/* "RAM", "Vector", "Time-Series", "Graph", "Streaming" or "Disk"; free the result. */
NORVANE_API char* norvane_get_engine_type(NorvaneHandle* handle);
/* Turns automatic creation of missing tables on insert on (non-zero) or off. 0 or -1. */
NORVANE_API int32_t norvane_set_auto_create_tables(NorvaneHandle* handle, int32_t enabled);
/* Sets the RAM store's memory limit in bytes (0 removes it). 0 or -1. */
NORVANE_API int32_t norvane_set_memory_limit(NorvaneHandle* handle, uint64_t limit);

/* ---- Tables and records ------------------------------------------------- */
/* A disk database's tables whose names begin with "_sys_" belong to the engine: they can
   be read, but inserting, updating, deleting, creating and dropping them fails
   (NVX-QUERY-004). */

NORVANE_API int32_t norvane_create_table(NorvaneHandle* handle, const char* name);
/* `engine` "RAM" creates the table in the handle's RAM store (made on demand). */
NORVANE_API int32_t norvane_create_table_with_engine(NorvaneHandle* handle, const char* table_name, const char* engine);
NORVANE_API int32_t norvane_create_ram_table(NorvaneHandle* handle, const char* table_name);
NORVANE_API int32_t norvane_drop_table(NorvaneHandle* handle, const char* name);
/* JSON array of table names; free the result. */
NORVANE_API char* norvane_list_tables(NorvaneHandle* handle);
/* 1 exists, 0 does not, -1 bad arguments. */
NORVANE_API int32_t norvane_table_exists(NorvaneHandle* handle, const char* name);
/* Stores a JSON document and returns its new id ("users_1"); free the result. */
NORVANE_API char* norvane_insert(NorvaneHandle* handle, const char* table, const char* json);
/* The record as JSON, or NULL (absent when norvane_last_error is NULL); free the result. */
NORVANE_API char* norvane_get(NorvaneHandle* handle, const char* table, const char* id);
/* Merges top-level fields: 1 updated, 0 no such record, -1 failure. */
NORVANE_API int32_t norvane_update(NorvaneHandle* handle, const char* table, const char* id, const char* json);
/* 1 deleted, 0 no such record, -1 failure. */
NORVANE_API int32_t norvane_delete(NorvaneHandle* handle, const char* table, const char* id);
NORVANE_API int32_t norvane_count(NorvaneHandle* handle, const char* table);
/* JSON array of record keys ("table:id"), best match first. `unused` is ignored. */
NORVANE_API char* norvane_search(NorvaneHandle* handle, const char* unused, const char* query);
/* JSON array of the record's changes since the last sync. */
NORVANE_API char* norvane_get_history(NorvaneHandle* handle, const char* table, const char* id);

/* ---- Statements --------------------------------------------------------- */

/* Runs one statement; a JSON answer ({"ok":...}) to free, NULL for unusable arguments. */
NORVANE_API char* norvane_query(NorvaneHandle* handle, const char* sql);
/* As norvane_query with ?1..?N bound from a JSON array; each parameter is one literal. */
NORVANE_API char* norvane_query_safe(NorvaneHandle* handle, const char* sql, const char* params_json);

/* ---- Graph (kept in "_graph" beside the database file) -------------------- */

/* A node with JSON properties (NULL or unreadable: {}); its id "node_N". */
NORVANE_API char* norvane_create_node(NorvaneHandle* handle, const char* type_name, const char* properties_json);
/* An edge between two existing nodes; its id "edge_N". */
NORVANE_API char* norvane_create_edge(NorvaneHandle* handle, const char* type_name, const char* from_node_id,
                                      const char* to_node_id, const char* properties_json);
NORVANE_API int32_t norvane_create_node_type(NorvaneHandle* handle, const char* type_name);
NORVANE_API int32_t norvane_create_edge_type(NorvaneHandle* handle, const char* type_name);
/* Removes the node and every edge that starts or ends at it. 0 or -1. */
NORVANE_API int32_t norvane_delete_node(NorvaneHandle* handle, const char* node_id);
/* JSON array of nodes, of one type when `node_type` is non-empty. */
NORVANE_API char* norvane_list_nodes(NorvaneHandle* handle, const char* node_type);
/* Runs a MATCH query: JSON array of {"bindings":[[name,value],...]}. */
NORVANE_API char* norvane_graph_traverse(NorvaneHandle* handle, const char* match_query);
/* Least-weight path: {"nodes":[...],"edges":[...],"total_hops":n}; `edge_type` may be NULL. */
NORVANE_API char* norvane_shortest_path(NorvaneHandle* handle, const char* from_node_id, const char* to_node_id,
                                        const char* edge_type);

/* ---- Vector indexes (kept in "_vector") ---------------------------------- */

/* An HNSW index of `dimensions`; `metric` "cosine" (default), "euclidean"/"l2" or "dot".
   The third argument is not used. */
NORVANE_API int32_t norvane_create_vector_index(NorvaneHandle* handle, const char* table, const void* unused,
                                                uint32_t dimensions, const char* metric);
NORVANE_API int32_t norvane_drop_vector_index(NorvaneHandle* handle, const char* table);
NORVANE_API char* norvane_list_vector_indexes(NorvaneHandle* handle);
/* Inserts a vector literal ("[0.1, 0.2]") with JSON metadata; its id (metadata "_id" or generated). */
NORVANE_API char* norvane_insert_vector(NorvaneHandle* handle, const char* table, const char* json,
                                        const char* embedding_json);
/* The k nearest (0 means 10): JSON array of {"id","metadata","score"}; `metric` may be NULL. */
NORVANE_API char* norvane_vector_search(NorvaneHandle* handle, const char* table, const char* query_vector_json,
                                        uint32_t k, const char* metric);

/* ---- Time series (kept in "_timeseries"), times in whole seconds ---------- */

NORVANE_API int32_t norvane_create_timeseries(NorvaneHandle* handle, const char* name, uint64_t retention);
NORVANE_API int32_t norvane_drop_timeseries(NorvaneHandle* handle, const char* name);
NORVANE_API char* norvane_list_timeseries(NorvaneHandle* handle);
/* One measurement as a JSON object: numeric fields, text tags, optional "ts" seconds.
   Points reach their file in batches: when 4,096 points or 1 MiB are waiting, and at every
   query, aggregation and drop of a series, norvane_sync and norvane_close. A killed process
   loses the points not yet written; this is the one exception to "a successful call
   survives a kill". A norvane_sync or norvane_close that cannot write them says so in the
   last error (a plain message, unless the database's own sync failed too). */
NORVANE_API int32_t norvane_insert_measurement(NorvaneHandle* handle, const char* timeseries,
                                               const char* measurement_json);
NORVANE_API char* norvane_query_timeseries(NorvaneHandle* handle, const char* timeseries, int64_t start_sec,
                                           int64_t end_sec);
/* Windows of `window_sec` over the field "value"; `aggregation` avg (default), sum, min, max,
   count, first or last. */
NORVANE_API char* norvane_aggregate_timeseries(NorvaneHandle* handle, const char* timeseries, int64_t start_sec,
                                               int64_t end_sec, int64_t window_sec, const char* aggregation);

/* ---- Streaming (kept in "_streaming") ----------------------------------- */

NORVANE_API int32_t norvane_create_topic(NorvaneHandle* handle, const char* topic_name, uint32_t partitions,
                                         uint64_t retention);
NORVANE_API int32_t norvane_drop_topic(NorvaneHandle* handle, const char* topic_name);
NORVANE_API char* norvane_list_topics(NorvaneHandle* handle);
/* Appends a JSON message: {"offset":n}. */
NORVANE_API char* norvane_publish(NorvaneHandle* handle, const char* topic_name, const char* message_json);
/* `start` "earliest" (any case) or anything else for the latest; `consumer_group` may be NULL.
   {"subscription_id":n}. */
NORVANE_API char* norvane_subscribe(NorvaneHandle* handle, const char* topic_name, const char* consumer_group,
                                    const char* start);
/* Up to `max_messages` (0 means 100): JSON array of {"offset","payload","timestamp_ms"}. */
NORVANE_API char* norvane_poll(NorvaneHandle* handle, uint64_t subscription_id, uint32_t max_messages);
/* Sets the consumer group's position in the topic. 0 or -1. */
NORVANE_API int32_t norvane_commit_offset(NorvaneHandle* handle, const char* topic_name, const char* consumer_group,
                                          uint64_t offset);
NORVANE_API int32_t norvane_unsubscribe(NorvaneHandle* handle, uint64_t subscription_id);

/* ---- Transactions ------------------------------------------------------- */

/* Registers a transaction (isolation 0-3; other values mean 1); its id, 0 on failure.
   Record calls write at once: commit and abort change no record. */
NORVANE_API uint64_t norvane_begin_transaction(NorvaneHandle* handle, int32_t isolation_level);
NORVANE_API int32_t norvane_commit_transaction(NorvaneHandle* handle, uint64_t transaction_id);
NORVANE_API int32_t norvane_abort_transaction(NorvaneHandle* handle, uint64_t transaction_id);

/* ---- Maintenance -------------------------------------------------------- */

/* Copies the database file (after a flush) to `dest_path`: {"bytes","dest","ok"}. A target
   that exists and is no regular file (device, FIFO, socket, directory) is refused. */
NORVANE_API char* norvane_backup(NorvaneHandle* handle, const char* dest_path);
/* Checks every page and table: {"issues":[...],"pages_checked","tables_verified","valid"}. */
NORVANE_API char* norvane_verify_integrity(NorvaneHandle* handle);
/* Syncs and empties the write-ahead log. 0 or -1. */
NORVANE_API int32_t norvane_cleanup_wal(NorvaneHandle* handle);
/* RAM databases: {"bytes","limit_bytes","mb","percent"}; free the result. */
NORVANE_API char* norvane_memory_usage(NorvaneHandle* handle);
/* RAM databases: saves every table to a snapshot file (replaced atomically; a target that
   is no regular file is refused). 0 or -1. */
NORVANE_API int32_t norvane_snapshot(NorvaneHandle* handle, const char* snapshot_path);
/* RAM databases: replaces the tables with those of a snapshot file, which must hold one
   whole snapshot and nothing after it; on failure the tables stay as they were. 0 or -1. */
NORVANE_API int32_t norvane_restore(NorvaneHandle* handle, const char* snapshot_path);

/* ---- Errors and strings ------------------------------------------------ */

/* The calling thread's last error as "CODE: message" (or a plain message), or NULL. */
NORVANE_API const char* norvane_last_error(void);
/* The calling thread's last error as a JSON record
   {"code","message","context","suggestions","doc_link"}, or NULL. */
NORVANE_API const char* norvane_last_error_json(void);
/* The handle's own error text; NULL when it has none. */
NORVANE_API const char* norvane_last_error_ex(NorvaneHandle* handle);
/* Same pointer as norvane_last_error_json. */
NORVANE_API const char* norvane_get_error_details(void);
/* Releases a string returned by the library (NULL is ignored). */
NORVANE_API void norvane_free_string(char* text);
/* The library version, a static text. */
NORVANE_API const char* norvane_version(void);

/* ---- Maintenance without a handle --------------------------------------- */

/* A JSON report on a database file, read without opening it. Never NULL. */
NORVANE_API char* norvane_watchdog(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_DB_H */
