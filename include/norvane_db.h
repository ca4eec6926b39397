/*
 * libnorvane_db: an embedded multi-model database.
 *
 * Every function is exported with C linkage. Strings in and out are NUL-terminated
 * UTF-8. Strings returned by the library are owned by the caller and released with
 * norvane_free_string; last-error texts and the version text stay owned by the library.
 * Threads may share a handle: each call on it (norvane_close aside) holds the handle's
 * lock, so calls on one handle run one at a time. One thread per handle is fastest;
 * different handles run in parallel. Close a handle only after every other call on it
 * has returned.
 *
 * One writer per file: an open handle holds an exclusive lock on its database file until
 * norvane_close (or the process's end). Opening a file that is open already, in this
 * process or another, fails at once, changing nothing, with NVX-IO-004 "Database file
 * 'database' is locked by another handle".
 *
 * Writes: a write call (insert, update, delete, create or drop table, statements that
 * write) that fails has changed no record that a later read or reopen can see; only a
 * generated id number and an automatically created table stay taken. A call that succeeds
 * survives the process being killed. If a sync fails (norvane_sync, norvane_close, or the
 * one the library runs itself after a write, which still succeeds), the handle turns
 * read-only: every later write fails, before it writes anything, with an error saying the
 * database must be reopened, and norvane_last_error after norvane_sync or norvane_close
 * shows it. A later successful sync does not lift this; reopening does.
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
   survives a kill". */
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

/* Copies the database file (after a flush) to `dest_path`: {"bytes","dest","ok"}. */
NORVANE_API char* norvane_backup(NorvaneHandle* handle, const char* dest_path);
/* Checks every page and table: {"issues":[...],"pages_checked","tables_verified","valid"}. */
NORVANE_API char* norvane_verify_integrity(NorvaneHandle* handle);
/* Syncs and empties the write-ahead log. 0 or -1. */
NORVANE_API int32_t norvane_cleanup_wal(NorvaneHandle* handle);
/* RAM databases: {"bytes","limit_bytes","mb","percent"}; free the result. */
NORVANE_API char* norvane_memory_usage(NorvaneHandle* handle);
/* RAM databases: saves every table to a snapshot file (replaced atomically). 0 or -1. */
NORVANE_API int32_t norvane_snapshot(NorvaneHandle* handle, const char* snapshot_path);
/* RAM databases: replaces the tables with those of a snapshot file. 0 or -1. */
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
