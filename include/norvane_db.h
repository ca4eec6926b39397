/*
 * libnorvane_db: an embedded multi-model database in one shared library.
 *
 * This header is the library's contract. The comment above each function says what it
 * returns on success ("Returns"), how each kind of failure is answered ("Fails"), and, for
 * a JSON answer, its shape with an example of a real answer ("Example:"). The sections
 * below say what all functions share.
 *
 * CALLING. Every function has C linkage, runs on the calling thread and returns when its
 * work is done; the library starts no threads. Texts in and out are NUL-terminated UTF-8.
 * A text argument that is NULL, not valid UTF-8 or without a NUL in its first 4 MiB
 * (4,194,304 bytes) counts as missing. JSON arguments must be one JSON value with nothing
 * but blanks after it, nested at most 512 levels. JSON answers are compact (no blanks);
 * objects the library assembles list their keys in byte order, objects a store keeps
 * (graph nodes and edges, vector index entries) keep their own order, as the examples show.
 *
 * STANDARD ERROR AND OUTPUT. The library writes to the process's standard error and output
 * in these cases and no others, and nothing turns them off; a host that speaks a protocol on
 * either stream gives the library another one before its first call (dup2 a log file onto
 * descriptor 2, say) or keeps those calls away.
 *   - Standard error, an operation on a disk table that took 100 ms or more (whole
 *     milliseconds, rounded down): "⚠️  SLOW QUERY (<n> ms): <label>" and a line break,
 *     the label "INSERT INTO <table>" (norvane_insert, INSERT), "SELECT * FROM <table>" (a
 *     read of the whole table: the SELECT shortcut; the statement language's SELECT,
 *     UPDATE, DELETE and .BACKUP) or "PUT <table>" (a record .RESTORE stores), e.g.
 *     "⚠️  SLOW QUERY (408 ms): INSERT INTO users".
 *   - Standard error, the engine's own row write when it took more than 100 ms:
 *     "⏱️  put:<table> took <n> ms". No function of this version writes through it.
 *   - Standard error, the remote client pinning a server's certificate (CONNECT over TLS,
 *     the default, to 127.0.0.1 or with INSECURE), in terminal colours: at a server's first
 *     contact "🔑 TOFU: Pinned server certificate for <host>:<port>" and a line
 *     "SHA-256: ..." with the start of its fingerprint; when a pinned server shows another certificate, a box
 *     headed "🚨 WARNING: SERVER CERTIFICATE HAS CHANGED!" with both fingerprints, before
 *     the CONNECT is refused ("Certificate fingerprint mismatch (TOFU)").
 *   - Standard output, the statement language's CLEAR (and CLS, .CLEAR, .CLS): the
 *     clear-screen sequence "\x1b[2J\x1b[1;1H"; the answer is {"ok":true,"result":""}. A
 *     closed pipe there raises no SIGPIPE in the host.
 *   - Standard error, only in a library built with the code's invariant checks (the
 *     NORVANE_ASSERTS build option: on in builds with the tests, off in a plain build):
 *     "norvane_db: broken invariant '<condition>' in <function> at <file>:<line>", then the
 *     process aborts.
 *   The library's diagnostic events (a recovery warning at open, say) reach no receiver in
 *   a C host and are written nowhere.
 *
 * WHO FREES WHAT.
 *   - Every `char*` result is a new text owned by the caller: release it exactly once with
 *     norvane_free_string (NULL is allowed), never with free().
 *   - `const char*` results (norvane_last_error, norvane_last_error_json,
 *     norvane_get_error_details, norvane_last_error_ex, norvane_version) belong to the
 *     library: never free them. A last-error text stays valid until the same thread's next
 *     call that clears or sets its last error; copy it to keep it longer.
 *   - A handle is released by norvane_close and must not be used afterwards.
 *   - From Python's ctypes, declare every `char*` result as c_void_p, not c_char_p:
 *     c_char_p copies the text and drops the pointer, so it can never be freed. Read it
 *     with ctypes.string_at(ptr), then pass ptr to norvane_free_string (argtypes
 *     [c_void_p]). The `const char*` readers may use c_char_p.
 *
 * FAILURES AND THE LAST ERROR. A function reports failure only through its result: NULL
 * for a text or handle, -1 for a status, 0 for norvane_begin_transaction. The reason is the
 * calling thread's last error, read on that thread with norvane_last_error (one line) or
 * norvane_last_error_json (a record: {"code","message","context","suggestions",
 * "doc_link"}). Unless its comment says otherwise, a function clears the last error when it
 * starts, so after a success both readers return NULL, and every failure sets it.
 * "Without a last error" marks a failure that sets none (the readers then return NULL);
 * "keeps the last error" marks a function that does not clear it first.
 *   - A failure of the database file, its log or its double-write file is a coded record:
 *     norvane_last_error gives "CODE: message". Codes: NVX-IO-001 a missing file or folder,
 *     NVX-IO-002 a refused permission, NVX-IO-003 a damaged page or tree, or companions
 *     that do not belong to the page file, NVX-IO-004 a file that another handle has open,
 *     NVX-IO-099 any other file error (a read-only handle among them), NVX-AUTH-001 a wrong
 *     password, NVX-AUTH-099 a password shorter than 8 bytes ("Password must be at least 8
 *     characters long"; NVX-AUTH-002 is never given) or a missing or unwanted password,
 *     NVX-QUERY-004 a refused value (constraints, the engine's tables, unknown
 *     transactions), NVX-FFI-099 the rest, among them a file that is not a database file or
 *     whose header (page 0) fails the open's checks ("Invalid database header" for a wrong
 *     magic, bytes 0-3, or page size, bytes 8-11; "Serialization error: ..." when page 0
 *     does not decode: a protection word, bytes 52-55, above 2, or a salt-tag or
 *     automatic-table byte other than 0 or 1). Page 0 carries no checksum, and an open
 *     checks no more of it than these fields, that its page count and root page lead to a
 *     sound tree (else NVX-IO-003), and on a protected file that the salt and check tag fit
 *     the password (else NVX-AUTH-001): other damage in page 0 (the version, the times, the
 *     flush number and token, the zero rest, a protection word turned from 0 to 1 or a
 *     flipped automatic-table byte) opens without an error and passes
 *     norvane_verify_integrity.
 *     The context says what went wrong: for a damaged page which page ("Page checksum
 *     mismatch at page 102", not which file); for companions that do not belong, each file
 *     by its role and what to do. The suggestions are fixed advice per code, written for
 *     the language bindings that wrap this interface: "Norvane.open()" stands for
 *     norvane_open, and norvane_verify_integrity() needs a handle, which a refused open does
 *     not give (norvane_watchdog reports on a file without opening it).
 *   - Every other failure (a refused argument, the RAM store, the graph, vector, time-series
 *     and streaming stores, the statement language) is a plain message: norvane_last_error
 *     gives the message alone, and the record's code is NVX-FFI-099 with an empty context
 *     and no suggestions. The messages are quoted in the comments below.
 *   The code is the stable thing to branch on. A refused open names no path in its message:
 *   whatever path was given, relative or not, the file is 'database' ("Database file
 *   'database' not found" for NVX-IO-001, and so for NVX-IO-002, NVX-IO-003, NVX-IO-004 and
 *   NVX-AUTH-001). Where a text does hold a path (a context naming companions, a backup
 *   target, an I/O error), and in norvane_query's failure answers, which repeat the last
 *   error's text, a path that begins with /home/, /tmp/, /var/, /usr/, /etc/, /opt/, /root
 *   or /proc, a drive path ("C:\...") and a network path ("\\server\...") are replaced by
 *   "<path>" up to the next blank or quote; other paths (relative ones, /data/...) are
 *   shown as given. The text names each file by its role ("the log '<path>'").
 *
 * BAD HANDLES. A handle argument that is NULL, misaligned, closed, or no handle of this
 * library is answered as NULL is, without reading anything behind it: the failure value,
 * and the message "null handle" unless the comment gives another. Closing a handle twice
 * does nothing.
 *
 * DURABILITY. A write that succeeded survives the process being killed, with one exception:
 * time-series points reach their file in batches (when 4,096 points or 1 MiB wait, and at
 * every query, aggregation and drop of a series, norvane_sync and norvane_close), so a
 * killed process loses the points not yet written. A power cut can lose what was written
 * since the last sync, never more: after norvane_sync or norvane_close returns without a
 * last error, every change acknowledged before it (records, and the changes of the graph,
 * vector, time-series and streaming stores; not subscriptions and consumer-group positions,
 * which live in memory only) survives a power cut. A database or store that
 * cannot be made durable fails the sync or close: it returns all the same, and the last
 * error says what failed (a store's failure as a plain message, unless the database's own
 * sync failed too: its error wins). A store's failure leaves the handle writable, and the
 * next sync forces again what is still owed. The database syncs on
 * its own too (after 1,000 writes or 5 seconds, tested at each write). A failed database
 * sync (also its own) turns the handle read-only: every later write fails, before it writes
 * anything, with an error saying the database must be reopened; only reopening lifts it.
 * A write that fails has changed no record a later read or reopen can see; only a generated
 * id number and an automatically created table stay taken. A disk table is made only under
 * a name a record can be stored under: "", a name holding ':' and one too long for the key
 * of its first record ("<name>:<name>_1" over 1,024 bytes) are refused by
 * norvane_create_table, norvane_create_table_with_engine with an engine other than "RAM"
 * and an insert that makes a disk table, with the insert's error, NVX-QUERY-004 ("Table
 * name must not be empty", "Table name '<name>' must not contain ':'", "Key of <n> bytes
 * exceeds the 1024-byte limit"), and nothing is made. CREATE TABLE takes the one token
 * after TABLE as the name (see STATEMENTS): `CREATE TABLE g:h` makes "g", `CREATE TABLE ''`
 * answers "Expected table name", and a name too long fails with the same text as a plain
 * message ("Validation error: Key of <n> bytes exceeds the 1024-byte limit"). The rule is
 * the disk engine's: a RAM table (norvane_create_ram_table,
 * norvane_create_table_with_engine with "RAM", an insert on a RAM database) takes any name,
 * "" and "k:l" among them (the first record of "k:l" is "k:l_1"). A table made with UNIQUE
 * rules is made with them in one step: a crash leaves the table with its rules or no table.
 * Unique values have no size limit of their own: they are kept in rows of about 2 KB each
 * (a longer value in a row of its own). Two of the engine's rows can still refuse a write,
 * each at 16 MiB, and only when a table is made: the table catalogue (per table its name
 * and up to 16 bytes; some 700,000 tables of 8-byte names fill it), which refuses a new
 * table with "Table '<name>' cannot be made: the catalogue of <n> tables would take <b>
 * bytes, past the 16777216-byte limit of a stored value" (NVX-QUERY-004), and the list of
 * rules (per UNIQUE rule its table and column names, without the values), which refuses a
 * CREATE TABLE whose rules would take it past with "Validation error: The engine's row
 * 'constraints' would take <b> bytes, past the 16777216-byte limit of a stored value";
 * either refusal comes before anything is logged.
 *   Keeping a copy (paths are beside the database file "<file>"):
 *   - Disk tables: norvane_backup syncs the database and copies its page file into one
 *     database file holding every record acknowledged before the call, the tables with
 *     their id counters and constraints, and the password mark (it opens with the same
 *     password). Tonight's backup may go over last night's, opened or not: the old one's
 *     log and double-write file go with it. It never lands on a file another database
 *     needs (see norvane_backup). Nothing else is in it: not the model stores' folders,
 *     not the tables of a RAM store (norvane_snapshot saves those), not subscriptions or
 *     consumer-group positions, not the record history (its sync empties the log, as
 *     norvane_sync does).
 *   - Model stores: after norvane_sync or norvane_close returns without a last error, the
 *     folders "_graph", "_vector", "_timeseries" and "_streaming" hold every change their
 *     stores acknowledged before it, in the files "_graph.json"; "_vector_collections.json"
 *     and one "_vector_<index>.json" per index; "_ts_defs.json" and one
 *     "_ts_<series>.ndjson" per series; "_stream_defs.json" and one "_stream_<topic>.ndjson"
 *     per topic. Copy each folder whole then, before the next call that changes a store.
 *     Nothing ties the folders to a file backup: take both between the same two calls.
 *   - A closed database: copy its three files (see THREADS AND FILES) and the four folders.
 *   Putting a copy back (every handle on the database and its folder closed):
 *   - A file backup goes back alone: put it at the database file's name and delete
 *     "<file>.wal" and "<file>.dwb" there. The open then takes the page file as it is (a
 *     backup taken after a write of its handle is marked as in use, so the open checks its
 *     tree, as after a crash) and makes a new log and double-write file. Left there, the
 *     companions of the database it replaces decide whenever the open needs them (a backup
 *     marked as in use, or a log holding records; a backup not marked beside an empty log
 *     opens as it is): a double-write file or log of a later state of that database (the
 *     usual case), of another database, or a log without the double-write file of the
 *     backup's last flush, makes the open fail with NVX-IO-003 and change no file (only a
 *     copy that holds a flush is needed: a page file no flush has written yet, as a
 *     database killed before its first sync leaves it, opens with every record of its log
 *     beside a missing double-write file or another's that holds no flush either). The
 *     double-write file names the exact state of the page file it belongs to (a token in
 *     page 0, drawn anew by every flush): one of another database, even one created in the
 *     same second, or of another moment of this one (a backup that was opened and went on
 *     on its own, put back beside its source's companions) "belongs to another database
 *     file". Only the double-write file of the backup's own state, or of the next flush
 *     when the backup holds the pages that flush added, is accepted: the open writes its
 *     pages into the backup and replays the log, as after a crash. norvane_restore never
 *     reads a file backup: it reads RAM snapshots.
 *   - A closed database's copy: its three files together, and the four folders.
 *   - Model stores: replace each folder whole with its copy (delete it, then put the copy
 *     in its place) before a handle uses the store.
 *   The double-write file gives room back: after each flush it is cut after the copies of
 *   that flush and the one before it, so a large flush does not keep its size for good; a
 *   clean close cuts it after the close's own copy (page 0's image), which stays.
 *   Messages: a subscription at "latest" (and a group's first read of a topic through one)
 *   starts at the topic's next offset when it is first polled, not when it is made, so it
 *   never reads the messages published in between. Poll it once right after subscribing
 *   (a poll that returns nothing still fixes the start), or start at "earliest".
 *
 * THREADS AND FILES. Threads may share a handle: each call on it (norvane_close aside)
 * holds the handle's lock, so calls on one handle run one at a time; different handles run
 * in parallel. Close a handle only after every other call on it has returned. A database is
 * three files side by side: "<file>" (the pages), "<file>.wal" (the write-ahead log) and
 * "<file>.dwb" (the double-write copy of the last flush); copy or move them together, and
 * only while the database is closed. An open handle holds an exclusive lock on its file
 * until norvane_close: a second open of it, in this process or another, fails with
 * NVX-IO-004 and changes nothing. A file backup looking at a database file it may replace
 * holds that lock shared for a moment: an open meanwhile waits for it (at most 2 seconds).
 *
 * STORES. The graph, vector, time-series and streaming stores live in the folders "_graph",
 * "_vector", "_timeseries" and "_streaming" beside the database file, are opened by a
 * handle's first call that needs one, and belong to the folder: every database in it sees
 * the same stores. A handle reads a store's files when it first uses the store and works
 * from its own copy after that, so two handles using one kind of store of a folder (two
 * databases in one folder, say) both hand out the same ids ("node_1" twice) and offsets,
 * and each file one of them saves overwrites the other's changes: writes are lost. Nothing
 * enforces it: give each database its own folder, and let only one handle at a time use a
 * kind of store of a folder. A store file that cannot be read gives an empty store, and is
 * moved aside ("<file>.corrupt-<seconds>") before the store writes over it. Their failures
 * are plain messages. Names that become file names (vector indexes, series, topics) must
 * not be "." or "..", nor hold "/", "\" or control characters: such a name fails with
 * "Invalid <kind> name '<name>': names may not contain '/', '\' or control characters, nor
 * be '.' or '..'" (<kind>: "vector index", "time-series" or "topic").
 *
 * STATEMENTS. norvane_query answers in one of two ways.
 *   - The SELECT shortcut takes a statement whose trimmed text begins with SELECT (any
 *     letter case) and contains " FROM " with a plain space on each side. It reads the
 *     whole table named after FROM, keeps the records for which every WHERE condition
 *     holds, sorts by one numeric ORDER BY field (DESC for descending; a record without
 *     a number there sorts as 0), applies LIMIT n, and answers
 *     {"count":n,"ok":true,"rows":[...]} with whole records as stored. A condition is
 *     `field op value` with op one of >=, <=, !=, LIKE (% and _), >, <, =; conditions are
 *     joined by an upper-case AND. The value decides how = and != compare: one that reads
 *     as a number, quoted or not, compares as a number and only with numbers, so
 *     `code = '007'` and `code = 7` find a stored number 7 and never a stored text "007"
 *     (a text is no number: `code != '007'` finds it; norvane_query_safe binds "007" as
 *     the value '007', with the same answer); any other value compares as text: with a
 *     stored text case-blind for ASCII letters, with any other stored value by its JSON
 *     text (`active = true`). >=, <=, > and < compare numbers only. To compare a stored
 *     text that reads as a number as text, send the SELECT to the statement language
 *     (below), whose = finds both the text "007" and the number 7 for '007'. A table that
 *     does not exist answers "count":0. Keywords inside quoted values do not count. It
 *     ignores the column list, JOIN and aggregates (whole records come back), and it does
 *     not understand OFFSET (LIMIT 5 OFFSET 2 means no limit at all), OR or a lower-case
 *     `and`: after WHERE, such words become part of a condition's value, which then
 *     matches (almost) nothing. GROUP BY and HAVING are refused.
 *   - Every other statement runs in the statement language (tables, INSERT, SELECT with
 *     JOIN and aggregates, UPDATE, DELETE, SEARCH, STATS, dot commands, HELP; neither way
 *     knows GROUP BY) and answers {"ok":true,"result":text} or {"ok":false,"result":error}.
 *     The text is a display for people: a SELECT answers with a box-drawn table in terminal
 *     colours, not JSON rows. To send a SELECT to the statement language, put a line break
 *     before FROM. There a column list is read only to find aggregates such as COUNT(*):
 *     without one, every field of the rows is shown, whatever plain names were listed. The
 *     list may hold only "*", plain names and calls of one name or "*" (COUNT(*), SUM(x)),
 *     commas optional; anything else in it (a dotted name p.name, an alias name AS n, a
 *     quoted name, a number, a keyword, COUNT(1)) answers "Database corrupted: Expected
 *     FROM".
 *   - CREATE TABLE <name> {<column>: '<words>', ...} makes a disk table with a unique rule
 *     for each column whose words hold UNIQUE. The name is the one token after TABLE (a
 *     quoted one answers "Expected table name"), and a schema is read only when "{" follows
 *     it at once: anything else after the name is ignored, so `CREATE TABLE g:h` makes the
 *     table "g". A column name must be a plain name, as in {email: 'VARCHAR(100) UNIQUE'}:
 *     a quoted name ({"email": ...} or {'email': ...}) or one spelled as a keyword ({limit:
 *     ...}, and so default, json, table, to, on, set and the language's other keywords) is
 *     skipped without a word, and its rule with it; the answer counts the columns kept
 *     ("created with 0 column(s)").
 *   - HELP's title reads "Norvane-DB  v1.2.1  Commands", a text of the statement language's
 *     own, not this library's version (norvane_version() names that).
 *   - Both ways read the disk database, also on a handle opened with the RAM engine:
 *     tables in a RAM store are not seen by statements.
 */
#ifndef NORVANE_DB_H
#define NORVANE_DB_H

#include <stdint.h>

/* The version of this header. The build reads these three numbers; norvane_version()
   answers NORVANE_VERSION_STRING of the library actually loaded, and the major number is
   the shared library's SONAME suffix (libnorvane_db.so.2). NORVANE_VERSION_NUMBER is
   major * 1,000,000 + minor * 1,000 + patch, for comparisons in #if. */
#define NORVANE_VERSION_MAJOR 2
#define NORVANE_VERSION_MINOR 3
#define NORVANE_VERSION_PATCH 0
#define NORVANE_VERSION_TEXT_(n) #n
#define NORVANE_VERSION_TEXT(n) NORVANE_VERSION_TEXT_(n)
#define NORVANE_VERSION_STRING                                                                           \
  NORVANE_VERSION_TEXT(NORVANE_VERSION_MAJOR) "." NORVANE_VERSION_TEXT(NORVANE_VERSION_MINOR) "." \
      NORVANE_VERSION_TEXT(NORVANE_VERSION_PATCH)
#define NORVANE_VERSION_NUMBER \
  (NORVANE_VERSION_MAJOR * 1000000 + NORVANE_VERSION_MINOR * 1000 + NORVANE_VERSION_PATCH)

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

/* Opens the database file at `path`; when no file is there, creates it (with "<path>.wal"
   and "<path>.dwb" beside it, all or nothing). Opening an existing file is not an error.
   Returns a new handle; release it with norvane_close.
   Fails: NULL, last error set. `path` NULL or not UTF-8: "norvane_open: invalid path
   pointer: ..."; over 4 MiB: "norvane_open: path is null"; a missing folder NVX-IO-001; a
   refused permission NVX-IO-002; a file that is not a database file, or whose header
   (page 0, which has no checksum) fails the checks FAILURES lists, NVX-FFI-099 ("Invalid
   database header", or "Serialization error: ..." when page 0 does not decode); a damaged
   page or tree NVX-IO-003 (the context says
   which page, "Page checksum mismatch at page <n>", or what is wrong); a log or
   double-write file that does not belong to it NVX-IO-003 (the context names each file by
   its role and says what to do); the file open in another handle NVX-IO-004; a
   password-protected file NVX-AUTH-099.
   An open that recovered a crash but could not store the engine's own rows afterwards
   (the disk full, say) still returns a handle, read-only: every write fails, the last
   error is set ("Database is read-only: ..."), nothing is lost, and the next open stores
   them. */
NORVANE_API NorvaneHandle* norvane_open(const char* path);

/* As norvane_open, with a password: a protected file opens only with its own, and a new
   file is protected by it (at least 8 bytes). `password` NULL means none. The password
   guards opening only: records are not encrypted.
   Returns a new handle.
   Fails: NULL, last error set. `path` missing: "norvane_open_with_password: path is null";
   a given password that is not UTF-8 when the file would be created: refused, nothing
   made; a password under 8 bytes, for a new file or an existing one, NVX-AUTH-099
   ("Password must be at least 8 characters long"); a wrong password NVX-AUTH-001; a
   password for an unprotected file, or none for a protected one, NVX-AUTH-099; file
   failures as norvane_open. */
NORVANE_API NorvaneHandle* norvane_open_with_password(const char* path, const char* password);

/* As norvane_open, choosing the engine: `engine` exactly "RAM" gives a handle whose records
   live in memory (lost at close; see norvane_create_ram_db); anything else, or NULL, a disk
   handle. `options_json` (may be NULL): {"password": text, "auto_create_tables": bool};
   unknown keys are ignored.
   Returns a new handle.
   Fails: NULL, last error set. `path` missing: "norvane_open_with_engine: path is null";
   options that are not a JSON object, or a "password" that is not a text, when the file
   would be created: refused, nothing made (for an existing file they are ignored);
   otherwise as norvane_open_with_password. */
NORVANE_API NorvaneHandle* norvane_open_with_engine(const char* path, const char* engine, const char* options_json);

/* A RAM database: the disk database at `path` is opened or created as by norvane_open, and
   every table's records live in a RAM store under `memory_limit` bytes (0 chooses 1 to 8
   GiB from the machine's memory); they are lost at close unless saved with
   norvane_snapshot. Statements, search, history and the table list still see the disk
   database only.
   Returns a new handle.
   Fails: NULL, last error set: `path` missing ("norvane_create_ram_db: path is null"), or
   as norvane_open. */
NORVANE_API NorvaneHandle* norvane_create_ram_db(const char* path, uint64_t memory_limit);

/* Syncs (see DURABILITY) and closes the handle; it must not be used again, whatever the
   sync's outcome. Keeps the last error unless the sync fails. Consumer-group positions and
   subscriptions end here (see norvane_subscribe).
   Returns nothing.
   Fails: a database or store that cannot be made durable sets the last error; the handle is
   closed all the same. A bad handle (a second close among them) is ignored, silently. */
NORVANE_API void norvane_close(NorvaneHandle* handle);

/* Makes every acknowledged change durable (see DURABILITY) and empties the write-ahead log.
   Keeps the last error unless the sync fails.
   Returns nothing.
   Fails: a database or store that cannot be made durable sets the last error (the handle
   stays usable; a failed database sync turns it read-only). A bad handle is ignored,
   silently. */
NORVANE_API void norvane_sync(NorvaneHandle* handle);

/* Which engine the handle reports: "RAM" for a handle holding a RAM store, else the first
   of "Vector", "Time-Series", "Graph", "Streaming" (in this order, not the order the
   stores were opened in) whose store the handle has opened, else "Disk".
   Keeps the last error.
   Returns a new text.
   Fails: NULL for a bad handle ("null handle"). */
NORVANE_API char* norvane_get_engine_type(NorvaneHandle* handle);

/* Records the automatic-table-creation flag (non-zero: on) in the handle and the file's
   header. An insert into a missing table creates that table whether the flag is on or off.
   Keeps the last error.
   Returns 0.
   Fails: -1 for a bad handle ("norvane_set_auto_create_tables: null handle"). */
NORVANE_API int32_t norvane_set_auto_create_tables(NorvaneHandle* handle, int32_t enabled);

/* Sets the RAM store's memory limit in bytes (0 removes it). Records already stored stay;
   later inserts past the limit fail.
   Returns 0.
   Fails: -1, last error set: a bad handle; a handle without a RAM store ("No RAM store on
   this handle"). */
NORVANE_API int32_t norvane_set_memory_limit(NorvaneHandle* handle, uint64_t limit);

/* ---- Tables and records ------------------------------------------------- */
/* Tables whose names begin with "_sys_" belong to the engine: they can be read, but
   inserting, updating, deleting, creating or dropping them fails with NVX-QUERY-004. A
   record id is "<table>_<n>" with a counter per table; a record that is a JSON object
   carries it as "_id". Records are answered with their keys in byte order. The records of a
   table the handle's RAM store holds (every table of a RAM database) are served from
   memory, all others from the disk database. Every disk write fails on a read-only handle
   (NVX-IO-099, see DURABILITY). */

/* Creates the disk table `name`. Creating a table that exists is no error: it keeps its
   records and its id counter.
   Returns 0.
   Fails: -1, last error set: a bad handle ("norvane_create_table: invalid handle: ...");
   `name` NULL or not UTF-8 ("norvane_create_table: invalid name pointer: ...") or over 4
   MiB ("norvane_create_table: null name"); an engine table or a name no record can be
   stored under (NVX-QUERY-004, see DURABILITY), nothing made; a file error. */
NORVANE_API int32_t norvane_create_table(NorvaneHandle* handle, const char* name);

/* As norvane_create_table with `engine` other than exactly "RAM" (NULL means "Disk").
   With "RAM" the table is made in the handle's RAM store (the store made on demand), which
   then serves its records; creating a RAM table that exists is an error. A RAM table takes
   any name, "" and one holding ':' too (see DURABILITY).
   Returns 0.
   Fails: -1, last error set: a bad handle; `table_name` missing ("null table_name"); a RAM
   table that exists ("Validation error: Table '<name>' already exists"); as
   norvane_create_table. */
NORVANE_API int32_t norvane_create_table_with_engine(NorvaneHandle* handle, const char* table_name, const char* engine);

/* As norvane_create_table_with_engine with "RAM": the table's records live in memory and
   are lost at close. Creating a RAM table that exists is an error. Any name is taken.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null table_name"; "Validation error: Table
   '<name>' already exists". */
NORVANE_API int32_t norvane_create_ram_table(NorvaneHandle* handle, const char* table_name);

/* Drops the disk table `name` with all its records, or none of it. Dropping a table that
   does not exist is no error.
   Returns 0.
   Fails: -1, last error set: a bad handle ("norvane_drop_table: invalid handle: ...");
   "norvane_drop_table: invalid name pointer: ..." / "norvane_drop_table: null name"; an
   engine table or a foreign key that refers to a record of it (NVX-QUERY-004); a file
   error. */
NORVANE_API int32_t norvane_drop_table(NorvaneHandle* handle, const char* name);

/* The disk database's table names as a JSON array of texts, in no promised order; the
   engine's "_sys_metadata" is listed once its catalogue has been saved. RAM tables are not
   listed.
   Returns a new text; "[]" for none.
   Example: ["_sys_metadata","notes"]
   Fails: NULL for a bad handle, last error set. */
NORVANE_API char* norvane_list_tables(NorvaneHandle* handle);

/* Whether the disk table `name` exists (exact bytes; RAM tables answer 0). Keeps the last
   error.
   Returns 1 when it exists, 0 when not.
   Fails: -1 for a bad handle or a missing `name`, without a last error. */
NORVANE_API int32_t norvane_table_exists(NorvaneHandle* handle, const char* name);

/* Stores the JSON value `json` (normally an object) as a new record of `table`, creating a
   missing table. A JSON object gets its id as "_id" (replacing one the caller gave).
   Returns the new id as a new text ("notes_1").
   Fails: NULL, last error set: a bad handle ("norvane_insert: invalid handle: ...");
   "norvane_insert: invalid table pointer: ..." / "... invalid json pointer: ..."; over 4
   MiB: "null table" / "null json"; text that is not JSON ("JSON parse error: ..."); an
   engine table, a name no record can be stored under (empty, holding ':' or too long,
   see DURABILITY), a broken constraint or a value over 16 MiB (NVX-QUERY-004); a RAM
   store over its limit (its message); a file error. */
NORVANE_API char* norvane_insert(NorvaneHandle* handle, const char* table, const char* json);

/* The record `id` of `table`, as stored.
   Returns the record as a new JSON text.
   Example: {"_id":"notes_1","title":"Hello world","words":2}
   Fails: NULL. A record or table that does not exist gives NULL without a last error, so
   read the last error to tell absent from failed. Set: a bad handle ("norvane_get: invalid
   handle: ..."); "norvane_get: invalid table pointer: ..." / "... invalid id pointer: ...";
   a file error. Over 4 MiB: NULL without a last error. */
NORVANE_API char* norvane_get(NorvaneHandle* handle, const char* table, const char* id);

/* Merges the top-level members of the JSON object `json` into the record `id` (members
   given replace those stored, others stay). A `json` or stored record that is no object
   changes nothing, yet counts as an update: the record is written back as it was, the call
   returns 1, and norvane_get_history shows an "UPDATE" whose "data" equals its "prev_data".
   Returns 1 when the record was updated (or written back unchanged), 0 when there is no
   such record (without a last error).
   Fails: -1, last error set: a bad handle ("norvane_update: invalid handle: ..."); invalid
   pointers as norvane_get ("norvane_update: invalid json pointer: ..."); text that is not
   JSON ("JSON parse error: ..."); an engine table or a broken constraint (NVX-QUERY-004); a
   file error. A text over 4 MiB: -1 without a last error. */
NORVANE_API int32_t norvane_update(NorvaneHandle* handle, const char* table, const char* id, const char* json);

/* Deletes the record `id` of `table`.
   Returns 1 when a record was deleted, 0 when there was none (without a last error).
   Fails: -1, last error set: a bad handle ("norvane_delete: invalid handle: ..."); invalid
   pointers as norvane_get; an engine table or a foreign key that refers to the record
   (NVX-QUERY-004); a file error. A text over 4 MiB: -1 without a last error. */
NORVANE_API int32_t norvane_delete(NorvaneHandle* handle, const char* table, const char* id);

/* The number of records in `table` (0 for a table that does not exist), as the low 32 bits
   of the count.
   Returns the count.
   Fails: -1 without a last error for a bad handle or a missing `table`; -1 with the last
   error set for a file error. */
NORVANE_API int32_t norvane_count(NorvaneHandle* handle, const char* table);

/* Full-text search over the words of every disk table's records (texts, and member names,
   at any depth; lower-cased, English stems). The query's words are joined with OR: a record
   matches when it holds any of them, and ranks by how many of them it holds, ties in byte
   order of the keys. The second argument is not used: every table is searched. RAM tables
   are not searched.
   Returns a new JSON array of record keys ("<table>:<id>"), best match first; "[]" for no
   match or an empty query.
   Example: ["notes:notes_1","notes:notes_2"]
   Fails: NULL without a last error for a bad handle or a missing `query`. */
NORVANE_API char* norvane_search(NorvaneHandle* handle, const char* unused, const char* query);

/* The changes of record `id` of `table` since the last sync (a sync empties the log: also
   the database's own, a backup's and a close's), oldest first: objects
   {"data","lsn","op","prev_data"} with "op" "INSERT", "UPDATE" or "DELETE", "data" the
   record after the change (null for a delete), "prev_data" before it (null for an insert)
   and "lsn" the log position. A write that logs several records (a table made, with its
   rules or not, or dropped) ends them with a commit record, which takes a position too:
   the positions after it move on by one (below, the table made by the first insert takes
   positions 1 to 4, and the insert 5).
   Returns a new JSON array; "[]" when there is none.
   Example: [{"data":{"_id":"notes_1","title":"Hello world","words":2},"lsn":5,"op":"INSERT","prev_data":null}]
   Fails: NULL without a last error for a bad handle or a missing argument. */
NORVANE_API char* norvane_get_history(NorvaneHandle* handle, const char* table, const char* id);

/* ---- Statements (see STATEMENTS) ---------------------------------------- */

/* Runs one statement: the SELECT shortcut, or the statement language.
   Returns a new JSON text. Shortcut: {"count":n,"ok":true,"rows":[record,...]}, or on a
   failure to read the table {"count":0,"error":text,"ok":false,"rows":[]}. Statement
   language: {"ok":true,"result":text}, or {"ok":false,"result":error}. Either failure form
   also sets the last error (NVX-FFI-099, the same text): its paths are hidden as in every
   error text (see FAILURES).
   Example: {"count":1,"ok":true,"rows":[{"_id":"notes_2","title":"Second note","words":5}]}
   Example: {"ok":false,"result":"Database corrupted: Empty command"}
   Fails: NULL, last error set, for a bad handle ("norvane_query: invalid handle: ...") or
   `sql` NULL or not UTF-8 ("norvane_query: invalid sql pointer: ..."); NULL without a last
   error for `sql` over 4 MiB. */
NORVANE_API char* norvane_query(NorvaneHandle* handle, const char* sql);

/* As norvane_query after binding ?1..?N from `params_json`, a JSON array (NULL means []):
   each parameter becomes exactly one literal (a text is quoted and escaped, null is NULL,
   an array or object is bound as the quoted text of its JSON), so no value can change the
   statement.
   Returns what norvane_query returns for the bound statement.
   Example: {"count":1,"ok":true,"rows":[{"_id":"notes_2","title":"Second note","words":5}]}
   Fails: NULL, last error set: parameters not JSON ("query_safe: params JSON error: ...")
   or not an array ("query_safe: params must be a JSON array"); a '?' left unbound
   ("query_safe: unbound placeholder — param count does not match SQL"); as norvane_query.
   NULL without a last error for a bad handle or a missing `sql`. */
NORVANE_API char* norvane_query_safe(NorvaneHandle* handle, const char* sql, const char* params_json);

/* ---- Graph (kept in "_graph" beside the database file) -------------------- */
/* A node is {"id","node_type","properties"} and an edge {"id","edge_type","from_id","to_id",
   "properties"}, in that key order. Ids are "node_<n>" and "edge_<n>", never given twice in
   a folder while one handle at a time uses its graph (two at once both give "node_1", see
   STORES). Type names are free texts: they need not be registered. */

/* Creates a node of `type_name` with the JSON value `properties_json` as its properties
   (NULL, or text that is not JSON, gives {}). Each call makes a new node.
   Returns its id as a new text ("node_1").
   Fails: NULL, last error set: a bad handle ("norvane_create_node: null handle"); a NULL
   `type_name` ("norvane_create_node: null type_name") or one not UTF-8
   ("norvane_create_node: invalid type_name bytes"); properties nested too deeply; the graph
   file cannot be written. */
NORVANE_API char* norvane_create_node(NorvaneHandle* handle, const char* type_name, const char* properties_json);

/* Creates an edge of `type_name` from the node `from_node_id` to the node `to_node_id` with
   the JSON value `properties_json` as its properties. A number in the property "weight" is
   the edge's cost for norvane_shortest_path (1 without one). Each call makes a new edge.
   Returns its id as a new text ("edge_1").
   Fails: NULL, last error set: a bad handle; a missing argument ("null type_name", "null
   from_node_id", "null to_node_id", "null properties_json"); properties that are not JSON
   ("invalid JSON: ..."); an unknown node ("Source node '<id>' not found", then "Target node
   '<id>' not found"); the graph file cannot be written. */
NORVANE_API char* norvane_create_edge(NorvaneHandle* handle, const char* type_name, const char* from_node_id,
                                      const char* to_node_id, const char* properties_json);

/* Registers a node type name. Registering one that exists is no error and changes nothing.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null type_name"; the graph file cannot be
   written. */
NORVANE_API int32_t norvane_create_node_type(NorvaneHandle* handle, const char* type_name);

/* Registers an edge type name. Registering one that exists is no error and changes nothing.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null type_name"; the graph file cannot be
   written. */
NORVANE_API int32_t norvane_create_edge_type(NorvaneHandle* handle, const char* type_name);

/* Deletes the node `node_id` and every edge that starts or ends at it. Ids are not reused.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null node_id"; an unknown node ("node '<id>'
   not found"); the graph file cannot be written. */
NORVANE_API int32_t norvane_delete_node(NorvaneHandle* handle, const char* node_id);

/* The nodes of `node_type` (exact bytes), or all nodes when it is NULL or empty.
   Returns a new JSON array of nodes, in no promised order; "[]" for none.
   Example: [{"id":"node_1","node_type":"city","properties":{"name":"Oslo"}}]
   Fails: NULL for a bad handle, last error set. */
NORVANE_API char* norvane_list_nodes(NorvaneHandle* handle, const char* node_type);

/* Runs a MATCH query: MATCH (a:Type)-[r:TYPE]->(b:Type) WHERE a.name = "x" AND ... RETURN a,
   r, b (or RETURN *). Labels and the relation part are optional; conditions are equalities
   of node properties joined by AND. One row per match; each binding pairs a variable with
   the matched node {"id","properties","type"} or edge {"from","id","properties","to",
   "type"} (note these key names differ from norvane_list_nodes').
   Returns a new JSON array of {"bindings":[[variable,value],...]}; "[]" for no match.
   Example: [{"bindings":[["a",{"id":"node_1","properties":{"name":"Oslo"},"type":"city"}],["r",{"from":"node_1","id":"edge_1","properties":{"weight":2.5},"to":"node_2","type":"road"}],["b",{"id":"node_2","properties":{"name":"Bergen"},"type":"city"}]]}]
   Almost every text parses: the first 6 bytes stand for "MATCH " and are not read, and a
   part that is missing or not closed only widens the match ("garbage" and "MATCH (a:city
   RETURN a" give every node, bound to the empty name).
   Fails: NULL, last error set: a bad handle; "null match_query"; the few texts that do not
   parse, with "parse error: <why>": under 6 bytes, a ")" before the first "(" (also after
   "->"), a "]" before the first "[", or " RETURN " before the end of " WHERE ". */
NORVANE_API char* norvane_graph_traverse(NorvaneHandle* handle, const char* match_query);

/* The path of least total weight from `from_node_id` to `to_node_id` along directed edges,
   of `edge_type` only unless it is NULL or empty. An edge weighs its property "weight" when
   that is a number, else 1; an edge of negative or non-finite weight is never followed.
   The answer gives the nodes (start first), the edges in path order and their number; the
   path's total weight is the sum of its edges' weights.
   Returns a new JSON object {"nodes":[node,...],"edges":[edge,...],"total_hops":n}.
   Example: {"nodes":[{"id":"node_1","node_type":"city","properties":{"name":"Oslo"}},{"id":"node_2","node_type":"city","properties":{"name":"Bergen"}}],"edges":[{"id":"edge_1","edge_type":"road","from_id":"node_1","to_id":"node_2","properties":{"weight":2.5}}],"total_hops":1}
   Fails: NULL, last error set: a bad handle; "null from_node_id", "null to_node_id"; no
   path ("no path from '<from>' to '<to>'"). */
NORVANE_API char* norvane_shortest_path(NorvaneHandle* handle, const char* from_node_id, const char* to_node_id,
                                        const char* edge_type);

/* ---- Vector indexes (kept in "_vector") ---------------------------------- */

/* Creates the HNSW index `table` of `dimensions` with `metric` "cosine" (NULL means it),
   "euclidean" or "l2", "dot" (also "dot_product", "inner_product"), in any letter case;
   the word is kept as given. The third argument is not used. `dimensions` 0 is accepted,
   though no vector fits it. Creating an index that exists is no error and keeps its
   dimensions and metric.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null table"; an unsafe name (see STORES); an
   unknown metric ("Unknown metric '<word>'. Use: cosine, euclidean, dot"); the store's
   files cannot be written. */
NORVANE_API int32_t norvane_create_vector_index(NorvaneHandle* handle, const char* table, const void* unused,
                                                uint32_t dimensions, const char* metric);

/* Drops the index `table`, its vectors and its file.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null table"; an unsafe name; an unknown index
   ("Vector index not found"); the store's files cannot be written. */
NORVANE_API int32_t norvane_drop_vector_index(NorvaneHandle* handle, const char* table);

/* The indexes as objects {"name","dim","metric","count"} ("count": the inserts made into
   the index, an id inserted again counted again).
   Returns a new JSON array, in no promised order; "[]" for none.
   Example: [{"name":"embeddings","dim":3,"metric":"cosine","count":2}]
   Fails: NULL for a bad handle, last error set. */
NORVANE_API char* norvane_list_vector_indexes(NorvaneHandle* handle);

/* Inserts the vector `embedding_json`, a list of numbers such as "[0.1, 0.2, 0.3]", into the
   index `table` with the JSON value `json` as its metadata (kept whole). Its id is the text
   member "_id" of the metadata, else one generated ("<index>_vec_<n>"); an id the index
   holds is replaced.
   Returns the id as a new text.
   Fails: NULL, last error set: a bad handle; "null table", "null json", "null
   embedding_json"; an unsafe name; metadata that is not JSON ("JSON parse error: ...");
   a bad vector ("Empty vector literal", "Invalid float: '<item>'", a component that is
   not finite); an unknown index ("Vector index '<name>' not found. Use CREATE VECTOR INDEX
   first."); a wrong length ("Vector dim <n> != index dim <d>"); the index file cannot be
   written. */
NORVANE_API char* norvane_insert_vector(NorvaneHandle* handle, const char* table, const char* json,
                                        const char* embedding_json);

/* The `k` nearest vectors (0 means 10) of the index `table` to the vector
   `query_vector_json`, nearest first, as the HNSW graph finds them (approximate on large
   indexes). "score" is a distance: lower is nearer (cosine: 1 - cosine similarity;
   euclidean: the Euclidean distance; dot: minus the dot product), measured by `metric` when
   it names one (NULL, or a word naming none: the index's own). "metadata" is the value
   given at insert.
   Returns a new JSON array of {"id","metadata","score"}; "[]" for an empty index.
   Example: [{"id":"n1","metadata":{"_id":"n1","note":"notes_1"},"score":0.0},{"id":"n2","metadata":{"_id":"n2"},"score":1.0}]
   Fails: NULL, last error set: a bad handle; "null table", "null query_vector_json"; an
   unsafe name; a bad vector (as norvane_insert_vector); an unknown index ("Vector index
   '<name>' not found"); a wrong length ("Vector dim <n> != index dim <d>"). */
NORVANE_API char* norvane_vector_search(NorvaneHandle* handle, const char* table, const char* query_vector_json,
                                        uint32_t k, const char* metric);

/* ---- Time series (kept in "_timeseries"), times in whole seconds ---------- */

/* Defines the series `name` with a retention of `retention` seconds (0: none). The
   retention is stored and listed only: no point is ever removed because of it. Creating a
   series that exists is no error: its definition is replaced (new retention and creation
   time) and its points stay.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null name"; an unsafe name (see STORES); the
   definitions file cannot be written. */
NORVANE_API int32_t norvane_create_timeseries(NorvaneHandle* handle, const char* name, uint64_t retention);

/* Drops the series `name` with its points.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null name"; an unsafe name; an unknown series
   ("Time-series '<name>' not found"); the store's files cannot be written. */
NORVANE_API int32_t norvane_drop_timeseries(NorvaneHandle* handle, const char* name);

/* The series as objects {"created_at","name","ttl_seconds"} (created_at in Unix seconds,
   ttl_seconds the retention).
   Returns a new JSON array, in no promised order; "[]" for none.
   Example: [{"created_at":1767225600,"name":"edits","ttl_seconds":86400}]
   Fails: NULL for a bad handle, last error set. */
NORVANE_API char* norvane_list_timeseries(NorvaneHandle* handle);

/* Adds one point to the series `timeseries` from a JSON object: number members become
   fields, text members tags (a text that reads as a number becomes a field), "ts" or
   "timestamp" (whole seconds) its time, else now; other members are dropped. At least one
   number is needed. Points reach their file in batches (see DURABILITY).
   Returns 0.
   Fails: -1, last error set: a bad handle; "null timeseries", "null measurement_json"; an
   unsafe name; not JSON ("JSON parse error: ..."); not an object ("measurement_json must
   be a JSON object"); no usable member ("measurement_json must contain at least one
   field"); no number ("At least one numeric field is required for a measurement."); an
   undefined series ("Time-series '<name>' does not exist. Use CREATE TIMESERIES first.");
   a batch that cannot be written. */
NORVANE_API int32_t norvane_insert_measurement(NorvaneHandle* handle, const char* timeseries,
                                               const char* measurement_json);

/* The points of `timeseries` with start_sec <= time <= end_sec, in insertion order: one
   object per point with "timestamp" (seconds), "timestamp_ns", each field (a number, null
   when not finite) and each tag (a text), keys in byte order.
   Returns a new JSON array; "[]" for none (also for an unknown series).
   Example: [{"host":"a","timestamp":3600,"timestamp_ns":3600000000000,"value":4.0},{"timestamp":5400,"timestamp_ns":5400000000000,"value":6.0}]
   Fails: NULL, last error set: a bad handle; "null timeseries"; an unsafe name. */
NORVANE_API char* norvane_query_timeseries(NorvaneHandle* handle, const char* timeseries, int64_t start_sec,
                                           int64_t end_sec);

/* Aggregates the field "value" of `timeseries` in windows of `window_sec` seconds over
   [start_sec, end_sec): the windows are aligned to start_sec (not to multiples of the
   window), each [start, start + window_sec) and the last one cut at end_sec; a point at
   end_sec is in none. Windows without a "value" are left out. `aggregation` is avg (NULL
   means it; also mean), sum, min, max, count (also cnt), first or last (in insertion
   order), in any letter case. "value" is null when not finite.
   Returns a new JSON array of {"count","value","window_end","window_end_ns",
   "window_start","window_start_ns"}, windows ascending; "[]" for none.
   Example: [{"count":2,"value":10.0,"window_end":7200,"window_end_ns":7200000000000,"window_start":3600,"window_start_ns":3600000000000}]
   Fails: NULL, last error set: a bad handle; "null timeseries"; an unknown word ("Unknown
   aggregation '<word>'. Use: avg, sum, min, max, count"); window_sec <= 0 ("window_sec
   must be > 0"); an unsafe name. */
NORVANE_API char* norvane_aggregate_timeseries(NorvaneHandle* handle, const char* timeseries, int64_t start_sec,
                                               int64_t end_sec, int64_t window_sec, const char* aggregation);

/* ---- Streaming (kept in "_streaming") ----------------------------------- */
/* A topic is an append-only sequence of JSON messages numbered by offsets 0, 1, 2, ...
   Topics and messages are kept in files; subscriptions belong to the handle, and
   consumer-group positions to the handle's streaming store, both in memory only: they end
   at norvane_close, and a group named again after a reopen starts with no position. */

/* Creates the topic `topic_name`. `partitions` and `retention` (seconds, 0: none) are
   stored and listed only: a topic is one sequence, and no message is ever removed because
   of its age. Creating a topic that exists is no error and changes nothing.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null topic_name"; an unsafe name (see STORES);
   the definitions file cannot be written. */
NORVANE_API int32_t norvane_create_topic(NorvaneHandle* handle, const char* topic_name, uint32_t partitions,
                                         uint64_t retention);

/* Drops the topic with its messages, its file and every group's position in it.
   Subscriptions naming it stay (their polls then fail).
   Returns 0.
   Fails: -1, last error set: a bad handle; "null topic_name"; an unsafe name; an unknown
   topic ("topic '<name>' not found"); the definitions file cannot be written. */
NORVANE_API int32_t norvane_drop_topic(NorvaneHandle* handle, const char* topic_name);

/* The topics as objects {"created_at","name","partitions","retention_seconds"}.
   Returns a new JSON array, in no promised order; "[]" for none.
   Example: [{"created_at":1767225600,"name":"changes","partitions":1,"retention_seconds":0}]
   Fails: NULL for a bad handle, last error set. */
NORVANE_API char* norvane_list_topics(NorvaneHandle* handle);

/* Appends the JSON value `message_json` to the topic.
   Returns a new JSON object {"offset":n}, the message's offset.
   Example: {"offset":0}
   Fails: NULL, last error set: a bad handle; "null topic_name", "null message_json"; an
   unsafe name; not JSON ("JSON parse error: ..."); an unknown topic ("Stream '<name>' not
   found. Use CREATE STREAM first."); the message cannot be written (nothing is kept). */
NORVANE_API char* norvane_publish(NorvaneHandle* handle, const char* topic_name, const char* message_json);

/* Subscribes the handle to `topic_name` (checked only when polled), in `consumer_group`
   unless it is NULL or empty. `start` "earliest" (any letter case) starts at offset 0;
   anything else, NULL included, at "latest": the topic's next offset when first polled, so
   messages published before that poll are not read. In a group, the group's position wins:
   a group that has a position in the topic goes on from it (a start at "earliest" or
   "latest" only places a group's first read of a topic), and subscriptions of one group
   share it. Ids count from 1 per handle.
   Returns a new JSON object {"subscription_id":n}.
   Example: {"subscription_id":1}
   Fails: NULL, last error set: a bad handle; "null topic_name". */
NORVANE_API char* norvane_subscribe(NorvaneHandle* handle, const char* topic_name, const char* consumer_group,
                                    const char* start);

/* Reads up to `max_messages` (0 means 100) of the subscription's next messages in offset
   order, and moves the subscription (and its group) past them; a poll that returns nothing
   moves nothing (the first poll of a "latest" subscription fixes its start, see
   norvane_subscribe).
   Returns a new JSON array of {"offset","payload","timestamp_ms"} (payload: the published
   value; timestamp_ms: Unix milliseconds of publication); "[]" when nothing is new.
   Example: [{"offset":0,"payload":{"note":"notes_1"},"timestamp_ms":1767225600000}]
   Fails: NULL, last error set: a bad handle; an unknown id ("subscription <id> not found");
   an unknown topic ("Stream '<name>' not found"). */
NORVANE_API char* norvane_poll(NorvaneHandle* handle, uint64_t subscription_id, uint32_t max_messages);

/* Sets `consumer_group`'s position in `topic_name` to `offset`, the next offset the group
   reads (commit the last offset you processed plus 1). Positions are in memory only (see
   above).
   Returns 0.
   Fails: -1, last error set: a bad handle; "null topic_name"; a NULL or empty group
   ("consumer_group must not be null or empty"); an unsafe name; an unknown topic ("Stream
   '<name>' not found"). */
NORVANE_API int32_t norvane_commit_offset(NorvaneHandle* handle, const char* topic_name, const char* consumer_group,
                                          uint64_t offset);

/* Ends the subscription. Its group keeps its position.
   Returns 0.
   Fails: -1, last error set: a bad handle; an unknown id ("subscription <id> not found"). */
NORVANE_API int32_t norvane_unsubscribe(NorvaneHandle* handle, uint64_t subscription_id);

/* ---- Transactions ------------------------------------------------------- */
/* Bookkeeping only: record calls write at once and take no transaction, so commit and abort
   change no record. */

/* Registers a transaction with `isolation_level` 0-3 (other values mean 1).
   Returns its id (from 1, per handle).
   Fails: 0, last error set: a bad handle. */
NORVANE_API uint64_t norvane_begin_transaction(NorvaneHandle* handle, int32_t isolation_level);

/* Marks the transaction finished.
   Returns 0.
   Fails: -1, last error set: a bad handle; an id that is not active, one committed or
   aborted already among them (NVX-QUERY-004 "Transaction not found"). */
NORVANE_API int32_t norvane_commit_transaction(NorvaneHandle* handle, uint64_t transaction_id);

/* Drops the transaction.
   Returns 0.
   Fails: -1, last error set: a bad handle; an id that is not active (NVX-QUERY-004
   "Transaction not found"). */
NORVANE_API int32_t norvane_abort_transaction(NorvaneHandle* handle, uint64_t transaction_id);

/* ---- Maintenance -------------------------------------------------------- */

/* Syncs the database (as norvane_sync: the log, and so the record history, is emptied) and
   copies its page file byte for byte to `dest_path` (missing folders made, owner-only
   permissions). An existing regular file there is replaced, an earlier backup too: the
   "<dest>.wal" and "<dest>.dwb" its opens left beside it are removed first, so the new
   copy opens alone. The copy is the disk tables only, not the model stores' folders or a
   RAM store's tables; it is put back as the page file alone (see DURABILITY). "dest" is
   the path as given, "bytes" the bytes copied.
   Returns a new JSON object {"bytes","dest","ok"}.
   Example: {"bytes":524288,"dest":"backup/app.nvx","ok":true}
   Fails: NULL without a last error for a bad handle or a missing `dest_path`; NULL with the
   last error set, and no file changed, when the target is the database file, its log or
   its double-write file; the log or double-write file of another database (its file's name
   plus ".wal" or ".dwb", beside that file), open or not, or a create's temporary name
   ("<file>.creating"); a database file a handle has open, in any process; a database file
   whose open still needs its log (one holding records) or its double-write file (the last
   flush of a database that did not close); a name where a create is under way, in any
   process ("the destination is a database file being created"); a database file opened
   again at each of the backup's three looks, or a name given another file at each; a
   target that exists and is no regular file. The message names the target's role
   ("backup: copy failed: the destination is the log of the database file '...'"). NULL
   with the last error set when the copy cannot be written. An open of a database file
   while a backup looks at it waits for the look. Where no database file is, the backup
   holds the name as a create does ("<dest>.creating") until its copy is in place: an
   open of `dest_path` meanwhile fails with NVX-IO-004 and creates nothing; a copy never
   replaces a file that came to the name after the backup looked. */
NORVANE_API char* norvane_backup(NorvaneHandle* handle, const char* dest_path);

/* Checks the pages reachable from the tree's root (checksums, structure), the catalogue,
   and each table's records against the count the catalogue keeps; reads only, and answers
   the same on every handle of the file. "issues" holds one text per fault found,
   "pages_checked" the pages checked, "tables_verified" the tables visited.
   Returns a new JSON object {"issues":[text,...],"pages_checked","tables_verified","valid"}.
   Example: {"issues":[],"pages_checked":1,"tables_verified":2,"valid":true}
   Fails: NULL for a bad handle, last error set. */
NORVANE_API char* norvane_verify_integrity(NorvaneHandle* handle);

/* Syncs the database and empties the write-ahead log.
   Returns 0.
   Fails: -1 without a last error for a bad handle; -1 with the last error set when the sync
   or the log fails. */
NORVANE_API int32_t norvane_cleanup_wal(NorvaneHandle* handle);

/* The RAM store's memory use: "bytes" (estimated), "limit_bytes" (null without a limit),
   "mb" (bytes in MiB to one decimal), "percent" (of the limit, null without one).
   Returns a new JSON object {"bytes","limit_bytes","mb","percent"}.
   Example: {"bytes":544,"limit_bytes":1088,"mb":0.0,"percent":50.0}
   Fails: NULL, last error set: a bad handle; a handle without a RAM store ("No RAM store on
   this handle"). */
NORVANE_API char* norvane_memory_usage(NorvaneHandle* handle);

/* Saves every table of the RAM store to the snapshot file `snapshot_path`, replaced
   atomically.
   Returns 0.
   Fails: -1, last error set: a bad handle; "null snapshot_path"; "No RAM store on this
   handle"; a target that is a database file (any database's), the database's log or
   double-write file, the log or double-write file of any other database or a create's
   temporary name, or exists and is no regular file ("I/O error: snapshot refused: ...",
   naming the target's role); a write failure ("I/O error: ..."). */
NORVANE_API int32_t norvane_snapshot(NorvaneHandle* handle, const char* snapshot_path);

/* Replaces the RAM store's tables with those of a snapshot file (norvane_snapshot's), which
   must hold one whole snapshot and nothing after it. It reads no file backup: a
   norvane_backup file is put back by hand (see DURABILITY).
   Returns 0.
   Fails: -1, last error set, the tables left as they were: a bad handle; "null
   snapshot_path"; "No RAM store on this handle"; an unreadable file ("I/O error: ...");
   a damaged snapshot ("Database corrupted: Snapshot deserialize error: ..."). */
NORVANE_API int32_t norvane_restore(NorvaneHandle* handle, const char* snapshot_path);

/* ---- Errors and strings ------------------------------------------------ */
/* None of these clears or sets the last error. */

/* The calling thread's last error as one line: "CODE: message" for a coded record, the
   message alone for a plain one.
   Returns a library-owned text (see WHO FREES WHAT), or NULL when the last call succeeded.
   Never fails. */
NORVANE_API const char* norvane_last_error(void);

/* The calling thread's last error as a JSON record, keys in this order: "code" (branch on
   it), "message", "context" (may be empty), "suggestions" (texts), "doc_link".
   Returns a library-owned text, or NULL when the last call succeeded.
   Example: {"code":"NVX-FFI-099","message":"null handle","context":"","suggestions":[],"doc_link":"https://norvane-db.dev/docs/errors/NVX-FFI-099"}
   Never fails. */
NORVANE_API const char* norvane_last_error_json(void);

/* A per-handle error text that no call ever sets.
   Returns NULL.
   Never fails (a bad handle also gives NULL). */
NORVANE_API const char* norvane_last_error_ex(NorvaneHandle* handle);

/* The same pointer as norvane_last_error_json.
   Returns a library-owned text, or NULL.
   Example: {"code":"NVX-FFI-099","message":"null handle","context":"","suggestions":[],"doc_link":"https://norvane-db.dev/docs/errors/NVX-FFI-099"}
   Never fails. */
NORVANE_API const char* norvane_get_error_details(void);

/* Releases a text returned as `char*` by this library. NULL is ignored; anything else must
   be such a text, released once.
   Returns nothing.
   Never fails. */
NORVANE_API void norvane_free_string(char* text);

/* The version of the library actually loaded ("2.3.0"; see NORVANE_VERSION_STRING).
   Returns a static library-owned text, the same pointer on every call.
   Never fails. */
NORVANE_API const char* norvane_version(void);

/* ---- Maintenance without a handle --------------------------------------- */

/* Reports on the file at `path` without opening a database: "integrity_status" is "valid"
   (a whole number of 4096-byte pages beginning with the database magic), "corrupted" (with
   "corruption_details" saying why; a file with a partial last page, which an open would
   round up, is among them) or "missing"; "page_count" is 0 unless valid; "last_modified"
   in Unix seconds. Keeps the last error. A NULL path answers the fixed text
   {"file_path":"","file_size_bytes":0,"last_modified":0,"integrity_status":"missing",
   "corruption_details":"null path argument","page_count":0,"magic_valid":false}.
   Returns a new JSON object {"corruption_details","file_path","file_size_bytes",
   "integrity_status","last_modified","magic_valid","page_count"}.
   Example: {"corruption_details":null,"file_path":"app.nvx","file_size_bytes":524288,"integrity_status":"valid","last_modified":1767225600,"magic_valid":true,"page_count":128}
   Never fails. */
NORVANE_API char* norvane_watchdog(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_DB_H */
