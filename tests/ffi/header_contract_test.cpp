// The public header is the host's contract. Every export it declares has a comment that
// states the answer on success ("Returns") and on failure ("Fails", or "Never fails"), and
// every JSON example in it (a comment line "Example: <json>") is what the library answers:
// the test plays the situation the examples describe, collects each export's answers, and
// requires each example to equal one of them and each export answering JSON to have one.
// Members whose values no host controls (times, the paths a host passed, log positions)
// must agree in type only. Beside the examples, the statements a host branches on (the
// failure codes and the texts behind them, what parses, what a backup holds, what stores
// share) are played from one table, each tied to the header's own words.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "ffi/public_header.h"
#include "support/child_process.h"

namespace {

using norvane::testing::declared_exports;
using norvane::testing::public_header_text;
using Json = nlohmann::ordered_json;

// These members hold values that differ between runs or follow the host's paths and log.
// comparable() keeps only their JSON type, so an example's "lsn": 12 and a live "lsn": 40 both
// become "lsn": "<number>".
const std::set<std::string> kVolatileMembers = {"created_at", "timestamp_ms", "last_modified", "file_path", "dest",
                                                "lsn"};

// The JSON with the volatile members' values replaced by their type, keys kept in order.
Json comparable(Json value) {
  // Two values compared by dump() are equal only when their members also come in the same order. A
  // volatile member is replaced whole even when it holds an object: {"dest":{"a":1}} becomes
  // {"dest":"<object>"}.
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      member = kVolatileMembers.contains(key) ? Json(std::string("<") + member.type_name() + ">")
                                              : comparable(member);
    }
  } else if (value.is_array()) {
    // Array items are made comparable one by one; numbers, strings, booleans and null outside a
    // volatile member pass unchanged.
    for (auto& item : value) item = comparable(item);
  }
  return value;
}

// The texts after "Example:" in a contract comment, one per line.
std::vector<std::string> examples_in(const std::string& comment) {
  std::vector<std::string> out;
  static constexpr std::string_view kMark = "Example: ";
  // Every mark counts. Each takes the text from just after the mark to the end of its line, or to
  // the end of the comment on the last line: "Returns the id.\nExample: {\"id\":1}" gives
  // {"id":1}.
  for (size_t at = comment.find(kMark); at != std::string::npos; at = comment.find(kMark, at + 1)) {
    const size_t start = at + kMark.size();
    const size_t end = comment.find('\n', start);
    out.push_back(comment.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return out;
}

// Plays one fixed situation through the C interface and keeps what each export answered. The
// header's examples describe this sequence, so the ids checked along the way (notes_1, node_1,
// edge_1, n1) and the order of the calls are part of what the examples show.
class HeaderContract : public FfiTest {
 protected:
  // Every JSON answer of the situation the header's examples describe, by export.
  std::map<std::string, std::vector<std::string>> play_the_examples() {
    // Answers are keyed by export name. An export played twice, as norvane_query is, keeps both
    // answers, and an example of it needs to match only one of them.
    std::map<std::string, std::vector<std::string>> answers;
    // take() frees the answer and turns a null one into "<null>". A null answer is also a failure
    // of its own, reported with the last error it left.
    auto keep = [&](const char* name, char* answer) {
      answers[name].push_back(take(answer));
      if (answer == nullptr) ADD_FAILURE() << name << ": " << last_error();
    };
    // For the exports that answer a status: 0 is success, and anything else fails with the last
    // error.
    auto ok = [&](const char* what, int32_t status) { EXPECT_EQ(status, 0) << what << ": " << last_error(); };

    // Both notes are inserted before any read, so list, get, search and history all see them. Only
    // the second note has words above 4 (5 against 2), which the first query's WHERE selects.
    NorvaneHandle* h = norvane_open(path("app.nvx").c_str());
    EXPECT_EQ(take(norvane_insert(h, "notes", R"({"title":"Hello world","words":2})")), "notes_1");
    EXPECT_EQ(take(norvane_insert(h, "notes", R"({"title":"Second note","words":5})")), "notes_2");
    keep("norvane_list_tables", norvane_list_tables(h));
    keep("norvane_get", norvane_get(h, "notes", "notes_1"));
    keep("norvane_search", norvane_search(h, nullptr, "hello note"));
    keep("norvane_get_history", norvane_get_history(h, "notes", "notes_1"));
    keep("norvane_query", norvane_query(h, "SELECT * FROM notes WHERE words > 4"));
    // An empty statement is played as well. Its answer is kept beside the first query's, and the
    // header's examples of norvane_query may show either one.
    keep("norvane_query", norvane_query(h, ""));
    // ?1 is bound from the JSON array, here the second note's title.
    keep("norvane_query_safe", norvane_query_safe(h, "SELECT * FROM notes WHERE title = ?1", R"(["Second note"])"));
    keep("norvane_verify_integrity", norvane_verify_integrity(h));

    // norvane_list_nodes is played while only node_1 exists, so its answer holds one node. node_2
    // and the road between them come after it, for the traversal and the shortest path.
    EXPECT_EQ(take(norvane_create_node(h, "city", R"({"name":"Oslo"})")), "node_1");
    keep("norvane_list_nodes", norvane_list_nodes(h, "city"));
    EXPECT_EQ(take(norvane_create_node(h, "city", R"({"name":"Bergen"})")), "node_2");
    EXPECT_EQ(take(norvane_create_edge(h, "road", "node_1", "node_2", R"({"weight":2.5})")), "edge_1");
    // The pattern names the types "city" and "road" that node_1, node_2 and edge_1 were made with.
    keep("norvane_graph_traverse", norvane_graph_traverse(h, "MATCH (a:city)-[r:road]->(b:city) RETURN a, r, b"));
    keep("norvane_shortest_path", norvane_shortest_path(h, "node_1", "node_2", nullptr));

    // The index is made before its first insert. Both vectors have three components, and the
    // search is played with n1's own vector.
    ok("create_vector_index", norvane_create_vector_index(h, "embeddings", nullptr, 3, nullptr));
    EXPECT_EQ(take(norvane_insert_vector(h, "embeddings", R"({"_id":"n1","note":"notes_1"})", "[1, 0, 0]")), "n1");
    EXPECT_EQ(take(norvane_insert_vector(h, "embeddings", R"({"_id":"n2"})", "[0, 1, 0]")), "n2");
    keep("norvane_list_vector_indexes", norvane_list_vector_indexes(h));
    keep("norvane_vector_search", norvane_vector_search(h, "embeddings", "[1, 0, 0]", 2, nullptr));

    // Both measurements (ts 3600 and 5400) lie between 0 and 7200, the bounds queried below. The
    // second has no "host" member, so the answers hold a point with it and one without it.
    ok("create_timeseries", norvane_create_timeseries(h, "edits", 86400));
    ok("insert_measurement", norvane_insert_measurement(h, "edits", R"({"ts":3600,"value":4,"host":"a"})"));
    ok("insert_measurement", norvane_insert_measurement(h, "edits", R"({"ts":5400,"value":6})"));
    keep("norvane_list_timeseries", norvane_list_timeseries(h));
    keep("norvane_query_timeseries", norvane_query_timeseries(h, "edits", 0, 7200));
    keep("norvane_aggregate_timeseries", norvane_aggregate_timeseries(h, "edits", 0, 10800, 3600, "sum"));

    // The topic gets one message before the subscription reads from "earliest". The poll names
    // subscription 1, the id this handle's first subscription is expected to have.
    ok("create_topic", norvane_create_topic(h, "changes", 1, 0));
    keep("norvane_list_topics", norvane_list_topics(h));
    keep("norvane_publish", norvane_publish(h, "changes", R"({"note":"notes_1"})"));
    keep("norvane_subscribe", norvane_subscribe(h, "changes", nullptr, "earliest"));
    keep("norvane_poll", norvane_poll(h, 1, 10));
    norvane_close(h);

    // A database that was only created: its file is as a create leaves it.
    NorvaneHandle* fresh = norvane_open(path("fresh.nvx").c_str());
    // The backup goes into a folder "backup" that does not exist yet. The watchdog is given the
    // path of the fresh database while its handle is still open.
    keep("norvane_backup", norvane_backup(fresh, path("backup/fresh.nvx").c_str()));
    keep("norvane_watchdog", norvane_watchdog(path("fresh.nvx").c_str()));
    norvane_close(fresh);

    NorvaneHandle* ram = norvane_create_ram_db(path("ram.nvx").c_str(), 1088);
    keep("norvane_memory_usage", norvane_memory_usage(ram));
    norvane_close(ram);

    // A null handle must fail; that failure leaves the last error that the two record exports
    // below show.
    EXPECT_EQ(norvane_list_tables(nullptr), nullptr);
    // These exports answer a const char* that is not passed to take(), so nothing is freed here; a
    // null one is kept as "<null>".
    auto keep_record = [&](const char* name, const char* record) {
      answers[name].push_back(record != nullptr ? record : "<null>");
    };
    keep_record("norvane_last_error_json", norvane_last_error_json());
    keep_record("norvane_get_error_details", norvane_get_error_details());
    return answers;
  }
};

// Only the wording is checked. Each comment must name its answer with "Returns" and its failures
// with "Fails" or "Never fails". The second phrase is searched for separately because find is
// case-sensitive, and "Never fails" does not contain "Fails".
TEST_F(HeaderContract, EveryExportStatesItsAnswers) {
  // declared_exports pairs each declaration with the comment right above it. An empty comment
  // fails first, since the checks after it would only repeat that failure.
  const auto exports = declared_exports(public_header_text());
  ASSERT_FALSE(exports.empty());
  for (const auto& declared : exports) {
    SCOPED_TRACE(declared.name);
    ASSERT_FALSE(declared.comment.empty()) << "no comment right above the declaration";
    EXPECT_NE(declared.comment.find("Returns"), std::string::npos) << "says nothing of its answer on success";
    EXPECT_TRUE(declared.comment.find("Fails") != std::string::npos ||
                declared.comment.find("Never fails") != std::string::npos)
        << "says nothing of its failures";
  }
}

// Two directions are checked: each example must equal some answer that the scenario gave its
// export, and each export the scenario played must have an example.
TEST_F(HeaderContract, EveryJsonExampleIsWhatTheLibraryAnswers) {
  const auto answers = play_the_examples();
  std::set<std::string> with_examples;
  for (const auto& declared : declared_exports(public_header_text())) {
    const auto examples = examples_in(declared.comment);
    // An export without examples is not checked here. If the scenario played it, the loop at the
    // end still requires it to have an example.
    if (examples.empty()) continue;
    with_examples.insert(declared.name);
    SCOPED_TRACE(declared.name);
    const auto live = answers.find(declared.name);
    // An export with examples that the scenario never calls fails here, so a new example needs a
    // matching call in play_the_examples.
    ASSERT_NE(live, answers.end()) << "an example the test does not play";
    for (const auto& example : examples) {
      // Parsed without exceptions: a text that is not JSON comes back discarded and is reported as
      // such, instead of aborting the test.
      const Json expected = Json::parse(example, nullptr, false);
      ASSERT_FALSE(expected.is_discarded()) << "not JSON: " << example;
      bool found = false;
      for (const auto& answer : live->second) {
        const Json got = Json::parse(answer, nullptr, false);
        // Both sides go through comparable() before dump(). Volatile values then match by type
        // alone, while every other value, key and key order must be the same. An answer that does
        // not parse, such as "<null>", never matches.
        found = found || (!got.is_discarded() && comparable(got).dump() == comparable(expected).dump());
      }
      // On failure every answer the export gave is printed, so the example can be compared with
      // what the library said.
      EXPECT_TRUE(found) << "example: " << example << "\nthe library answered: "
                         << ::testing::PrintToString(live->second);
    }
  }
  // The reverse direction: every export the scenario kept an answer for, the two error-record
  // exports among them, must show at least one example in its header comment.
  for (const auto& [name, ignored] : answers) EXPECT_TRUE(with_examples.contains(name)) << name << " has no example";
}

// What the header states about failures and answers that a host branches on, each played
// against the library. A statement's `says` is the header's own wording, found in the
// comment of `where` (an export's name; "" for the opening comment; "README.md" for the
// README), blanks and comment margins collapsed. `answer` is what the library must answer
// when `play` makes the situation; in it "..." stands for any text, and so does a word in
// angle brackets ("<n>"), except "<path>", which the library itself writes for a path it
// hides.
struct Statement {
  std::string where;
  // Each piece must appear in full somewhere in the collapsed text. The pieces need not be
  // adjacent or in order.
  std::vector<std::string> says;
  std::string answer;
  // Runs in the row's own folder and returns the text compared with `answer`. The handles it
  // leaves in handles_ are closed after it.
  std::function<std::string()> play;
};

// Appends `part` to `out`, after `separator` unless `out` is empty.
void join(std::string& out, std::string_view separator, std::string_view part) {
  // Worked: out "" and part "a" give "a"; then separator ", " and part "b" give "a, b".
  if (!out.empty()) out += separator;
  out += part;
}

// The text with its comment margins (" * ") and every run of blanks made one space.
std::string collapsed(const std::string& text) {
  // Line breaks become single spaces, so a sentence wrapped across header lines is found by its
  // one-line wording: " *  Returns the\n * id." collapses to "Returns the id.".
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line[at] == '*' && (at + 1 == line.size() || line[at + 1] == ' ')) ++at;
    std::istringstream words(line.substr(at == std::string::npos ? line.size() : at));
    for (std::string word; words >> word;) join(out, " ", word);
  }
  return out;
}

// Whether `text` is what `pattern` states, its wildcards standing for any text.
bool answer_matches(const std::string& pattern, const std::string& text) {
  // The pattern's literal pieces; a wildcard stands before each but the first.
  std::vector<std::string> pieces(1);
  // Worked: "NVX-IO-003 Page checksum mismatch at page <n>; no file changed" splits into
  // "NVX-IO-003 Page checksum mismatch at page " and "; no file changed".
  for (size_t i = 0; i < pattern.size();) {
    const size_t close = pattern[i] == '<' ? pattern.find('>', i) : std::string::npos;
    // A wildcard word needs at least one letter, and only a-z, between its brackets. "<n>" and
    // "<version>" are wildcards; "<path>" stays literal text, and "<>" or "<Path>" are copied as
    // they stand.
    const bool word = close != std::string::npos && close > i + 1 &&
                      pattern.find_first_not_of("abcdefghijklmnopqrstuvwxyz", i + 1) == close &&
                      pattern.compare(i, close + 1 - i, "<path>") != 0;
    // A wildcard opens a new empty piece and is skipped: three characters for "...", the whole
    // bracketed word otherwise.
    if (pattern.compare(i, 3, "...") == 0 || word) {
      pieces.emplace_back();
      i = word ? close + 1 : i + 3;
    } else {
      pieces.back() += pattern[i++];
    }
  }
  // The first piece begins the text and the last ends it; each one between is taken at its
  // first place after the one before, which leaves the most room for those after it.
  if (pieces.size() == 1) return text == pieces.front();
  // The length test keeps the first and last pieces from sharing characters: "ab...ba" does not
  // match "aba", though "aba" starts with "ab" and ends with "ba".
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back()) ||
      text.size() < pieces.front().size() + pieces.back().size()) {
    return false;
  }
  size_t from = pieces.front().size();
  const size_t last_from = text.size() - pieces.back().size();
  // Worked: "a...b...c" on "axbyc" has the pieces "a", "b" and "c". The search for "b" starts at 1
  // and finds it at 2, which ends before the last piece's start at 4, so the text matches.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    const size_t at = text.find(pieces[i], from);
    // A middle piece must end before the last piece begins, or it would overlap the text that the
    // last piece ends with.
    if (at == std::string::npos || at + pieces[i].size() > last_from) return false;
    from = at + pieces[i].size();
  }
  return true;
}

// The error codes ("NVX-IO-003") a text names.
std::set<std::string> codes_in(const std::string& text) {
  // A code is "NVX-", one or more capital letters, a dash and three digits. "NVX-IO-003" is taken
  // whole; "NVX-IO-" at the end of a text, or "NVX-IO-0x1", is skipped.
  std::set<std::string> codes;
  for (size_t at = text.find("NVX-"); at != std::string::npos; at = text.find("NVX-", at + 1)) {
    const size_t dash = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", at + 4);
    // Rejected: no capital letter after "NVX-" (dash at at + 4), no dash after the letters, or
    // fewer than three characters after the dash.
    if (dash == std::string::npos || dash == at + 4 || text[dash] != '-' || dash + 4 > text.size()) continue;
    if (text.substr(dash + 1, 3).find_first_not_of("0123456789") == std::string::npos) {
      codes.insert(text.substr(at, dash + 4 - at));
    }
  }
  return codes;
}

// Plays each Statement of statements() in a folder of its own, named by row_dir_. Helpers that
// open a handle push it onto handles_, which is emptied after each row, so no handle outlives its
// row. The helpers answer texts shaped like the rows' `answer` patterns.
class HeaderStatements : public FfiTest {
 protected:
  // Each statement plays in a folder of its own: model stores belong to a folder.
  std::string at(const std::string& name) const { return (row_dir_ / name).string(); }

  // A call's answer with the last error it left: "<answer>, <last error>".
  static std::string with_last_error(const std::string& answer) { return answer + ", " + last_error(); }
  // A text answer, taken, or "NULL".
  static std::string answer_of(char* text) { return text != nullptr ? take(text) : "NULL"; }
  // The last error of an open that should have failed, or "opened".
  static std::string refusal_of(NorvaneHandle* opened) {
    // An open that succeeds is closed at once and reported as "opened", so it shows up against any
    // refusal pattern instead of leaving a handle behind.
    if (opened == nullptr) return last_error();
    norvane_close(opened);
    return "opened";
  }
  // Members of the last error's record, joined by " ".
  static std::string record(std::initializer_list<const char*> keys) {
    // Inside a member, array items are joined with " | ": suggestions ["Restore","Run"] give
    // "Restore | Run". No record gives "<no last error>"; Json::parse throws on a record that is
    // not JSON.
    const char* text = norvane_last_error_json();
    if (text == nullptr) return "<no last error>";
    const auto details = Json::parse(text);
    std::string out;
    for (const char* key : keys) {
      std::string part;
      if (details[key].is_array()) {
        for (const auto& item : details[key]) join(part, " | ", item.get<std::string>());
      } else {
        part = details[key].get<std::string>();
      }
      join(out, " ", part);
    }
    return out;
  }
  void write_file(const std::string& file, const std::string& bytes) const {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::string bytes_of(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Leaves a closed database whose table "t" holds one record, t_1. A null password gives an
  // unprotected file. Several rows depend on that single record.
  std::string create_database(const std::string& name, const char* password = nullptr) const {
    const std::string file = at(name);
    NorvaneHandle* h = norvane_open_with_password(file.c_str(), password);
    EXPECT_NE(h, nullptr) << last_error();
    EXPECT_EQ(take(norvane_insert(h, "t", R"({"a":1})")), "t_1");
    norvane_close(h);
    return file;
  }

  // A closed database whose first tree page holds bytes its checksum does not cover.
  std::string damaged_page_database() const {
    // std::fstream opened with in and out does not truncate, so only the 64 bytes at offset
    // 409,700 (100 * 4096 + 100) change, and the rest stays as the close left it.
    const std::string file = create_database("damaged.nvx");
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(100 * 4096 + 100);
    out << std::string(64, 'Z');
    return file;
  }
  // A database file whose header was overwritten, beside the log and copy that were its own.
  std::string overwritten_header_database() const {
    const std::string file = create_database("header.nvx");
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    // Written from offset 0, where a fresh fstream puts its write position. The log and
    // double-write file beside it are left untouched.
    out << std::string(64, 'y');
    return file;
  }
  // A closed database of one record whose page 0 has the byte at `offset` xor-ed with `mask`.
  std::string damaged_page_zero(const std::string& name, size_t offset, char mask,
                                const char* password = nullptr) const {
    // Reads the whole file, flips the masked bits of one byte and writes it back; at() throws for
    // an offset past the end. Worked: mask 0x03 turns a 0 byte into 3.
    const std::string file = create_database(name, password);
    std::string bytes = bytes_of(file);
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ mask);
    write_file(file, bytes);
    return file;
  }
  // A new database whose handle was killed after three inserts, before any flush.
  std::string killed_before_first_flush(const std::string& name) const {
    const std::string file = at(name);
    // The child opens the file, inserts three records and returns without a sync or a close, so
    // the files stay as that handle had them. "killed" coming back shows that the child got that
    // far.
    const std::string ended = norvane::testing::text_from_child([] { return true; }, [&] {
      NorvaneHandle* h = norvane_open(file.c_str());
      for (int i = 0; i < 3; ++i) norvane_free_string(norvane_insert(h, "t", R"({"a":1})"));
      return std::string("killed");
    });
    EXPECT_EQ(ended, "killed");
    return file;
  }
  // "opened, <n> records" for the open of `file`, or its refusal.
  std::string records_after_open(const std::string& file) {
    // The handle is kept in handles_, so it stays open until the row ends. A refusal gives the
    // last error instead of a count.
    NorvaneHandle* h = norvane_open(file.c_str());
    if (h == nullptr) return last_error();
    handles_.push_back(h);
    return "opened, " + std::to_string(norvane_count(h, "t")) + " records";
  }

  // app.nvx put back from a file backup while the log and double-write file of the
  // database that went on after it stay beside it.
  std::string backup_beside_later_companions() const {
    // Order matters. The copy is taken after record 1, and records 2 (synced) and 3 follow it.
    // Once the copy replaces app.nvx, its log and double-write file hold a later state than the
    // page file does.
    const std::string file = at("app.nvx");
    NorvaneHandle* h = norvane_open(file.c_str());
    take(norvane_insert(h, "t", R"({"a":1})"));
    take(norvane_backup(h, at("copy.nvx").c_str()));
    take(norvane_insert(h, "t", R"({"a":2})"));
    norvane_sync(h);
    take(norvane_insert(h, "t", R"({"a":3})"));
    norvane_close(h);
    std::filesystem::copy_file(at("copy.nvx"), file, std::filesystem::copy_options::overwrite_existing);
    return file;
  }
  // The code and context of the refused open of `file`, and whether its three files are
  // as they were.
  std::string refused_open_keeping_files(const std::string& file) const {
    const auto files = [&] {
      std::vector<std::string> contents;
      for (const auto& name : {file, file + ".wal", file + ".dwb"}) {
        contents.push_back(std::filesystem::exists(name) ? bytes_of(name) : "<none>");
      }
      return contents;
    };
    const auto before = files();
    // The files are read before the open and compared after it. A successful open answers
    // "opened", which the rows' NVX-IO-003 patterns do not match.
    const std::string refusal =
        refusal_of(norvane_open(file.c_str())) == "opened" ? "opened" : record({"code", "context"});
    return refusal + (files() == before ? "; no file changed" : "; files changed");
  }

  // Records of table "c": the text "007" (c_1) and the number 7 (c_2).
  NorvaneHandle* with_codes() {
    // Each call opens codes.nvx and inserts both records again, so a row calls it once, either
    // through query() or directly.
    NorvaneHandle* h = norvane_open(at("codes.nvx").c_str());
    take(norvane_insert(h, "c", R"({"code":"007"})"));
    take(norvane_insert(h, "c", R"({"code":7})"));
    handles_.push_back(h);
    return h;
  }
  std::string query(const char* sql) { return take(norvane_query(with_codes(), sql)); }
  // Whether HELP's text bears its own title, beside the loaded library's version.
  std::string help_title() {
    // The title is searched with double blanks, while the answer spells it with single ones, the
    // form the collapsed header and README use. When the title is missing, the whole help text is
    // answered instead. The version after it matches the "<version>" wildcard.
    const std::string help = Json::parse(query("HELP"))["result"].get<std::string>();
    const bool titled = help.find("Norvane-DB  v1.2.1  Commands") != std::string::npos;
    return (titled ? "titled Norvane-DB v1.2.1" : help) + ", the library " + norvane_version();
  }
  // The answer to `sql` on a new database, and its last error.
  std::string answer_and_last_error(const std::string& sql) {
    // The new handle goes to handles_ and stays open until the row ends. The answer is the query's
    // JSON, ", ", then the last error.
    handles_.push_back(norvane_open(at("app.nvx").c_str()));
    return with_last_error(take(norvane_query(handles_.back(), sql.c_str())));
  }

  // norvane_graph_traverse's answer (or its last error) on a graph of one node of type "town".
  std::string traverse(const char* match) {
    // The graph holds only node_1, of type "town", while the rows' patterns name "city", so an
    // answer that lists node_1 cannot come from a type match. A null answer becomes "NULL, " plus
    // the last error.
    NorvaneHandle* h = norvane_open(at("graph.nvx").c_str());
    handles_.push_back(h);
    EXPECT_EQ(take(norvane_create_node(h, "town", "{}")), "node_1");
    const std::string answer = answer_of(norvane_graph_traverse(h, match));
    return answer == "NULL" ? with_last_error(answer) : answer;
  }

  // The status, the record and its last history entry after updating `stored` with `json`.
  std::string update(const char* stored, const char* json) {
    // Joins the update's status, the stored record after it and the op of the last history entry,
    // then whether that entry's data equals its prev_data. Worked: stored {"a":1} updated with [1,
    // 2] gives "1, {"_id":"t_1","a":1}, UPDATE with data as before".
    NorvaneHandle* h = norvane_open(at("update.nvx").c_str());
    handles_.push_back(h);
    take(norvane_insert(h, "t", stored));
    const int32_t status = norvane_update(h, "t", "t_1", json);
    const auto history = Json::parse(take(norvane_get_history(h, "t", "t_1")));
    const auto& last = history.back();
    return std::to_string(status) + ", " + take(norvane_get(h, "t", "t_1")) + ", " + last["op"].get<std::string>() +
           (last["data"] == last["prev_data"] ? " with data as before" : " with new data");
  }

  // Offsets of a poll's answer, "-" for none.
  static std::string offsets(char* polled) {
    // Worked: messages at offsets 1 and 2 give "1,2". Each offset is dumped as JSON, so a number
    // prints as its digits.
    std::string out;
    for (const auto& message : Json::parse(take(polled))) join(out, ",", message["offset"].dump());
    return out.empty() ? "-" : out;
  }
  // The offsets two polls of a "latest" subscription read: one before and one after
  // message 2 is published; message 1 comes right after subscribing, or after the first
  // poll when `poll_first`.
  std::string latest_subscription(const char* group, bool poll_first) {
    // Message 0 is published before subscribing. Without poll_first: publish 1, poll ("-", the
    // start is fixed after 1), publish 2, poll ("2"). With it: poll ("-", the start is fixed at
    // offset 1), publish 1, publish 2, poll ("1,2").
    NorvaneHandle* h = norvane_open(at("topics.nvx").c_str());
    handles_.push_back(h);
    EXPECT_EQ(norvane_create_topic(h, "news", 1, 0), 0);
    take(norvane_publish(h, "news", "0"));
    // The id comes from norvane_subscribe's "subscription_id" member and is passed to each poll.
    const auto id = Json::parse(take(norvane_subscribe(h, "news", group, "latest")))["subscription_id"].get<uint64_t>();
    std::string first = poll_first ? offsets(norvane_poll(h, id, 0)) : "";
    take(norvane_publish(h, "news", "1"));
    if (!poll_first) first = offsets(norvane_poll(h, id, 0));
    take(norvane_publish(h, "news", "2"));
    return "first poll " + first + ", second poll " + offsets(norvane_poll(h, id, 0));
  }

  // The files of the four store folders of a database that used every store, after a sync.
  std::string store_files() {
    // Each store is used once before the sync, so every folder exists when it is listed;
    // directory_iterator throws for a missing one.
    NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
    handles_.push_back(h);
    take(norvane_create_node(h, "city", "{}"));
    norvane_create_vector_index(h, "docs", nullptr, 2, nullptr);
    take(norvane_insert_vector(h, "docs", "{}", "[1, 0]"));
    norvane_create_timeseries(h, "load", 0);
    norvane_insert_measurement(h, "load", R"({"ts":60,"value":1})");
    norvane_create_topic(h, "news", 1, 0);
    take(norvane_publish(h, "news", "1"));
    norvane_sync(h);
    // A set sorts the names, so the answer does not depend on the order in which a directory is
    // read: "_graph/..." comes before "_streaming/...".
    std::set<std::string> files;
    for (const char* folder : {"_graph", "_vector", "_timeseries", "_streaming"}) {
      for (const auto& entry : std::filesystem::directory_iterator(at(folder))) {
        files.insert(std::string(folder) + "/" + entry.path().filename().string());
      }
    }
    std::string out;
    for (const auto& file : files) join(out, " ", file);
    return out;
  }
  // The nodes and points a database's stores hold after their folders, copied after a
  // sync, replaced the folders of later changes.
  std::string stores_put_back() {
    // The database syncs first, then each store folder that exists is copied to "saved" plus its
    // name. node_2 and the point at ts 120 come after the copy, so the reopened database shows
    // only node_1 and the point at 60.
    const std::string file = at("app.nvx");
    NorvaneHandle* h = norvane_open(file.c_str());
    take(norvane_create_node(h, "city", "{}"));
    norvane_create_timeseries(h, "load", 0);
    norvane_insert_measurement(h, "load", R"({"ts":60,"value":1})");
    norvane_sync(h);
    const char* folders[] = {"_graph", "_vector", "_timeseries", "_streaming"};
    for (const char* folder : folders) {
      // Only the graph and time-series stores were used, so the vector and streaming folders may
      // be absent; the exists checks here and below skip them.
      if (std::filesystem::exists(at(folder))) {
        std::filesystem::copy(at(folder), at(std::string("saved") + folder), std::filesystem::copy_options::recursive);
      }
    }
    take(norvane_create_node(h, "city", "{}"));
    norvane_insert_measurement(h, "load", R"({"ts":120,"value":2})");
    norvane_close(h);
    for (const char* folder : folders) {
      // Each folder is deleted whole before its copy is renamed into its place; remove_all on a
      // missing path does nothing.
      std::filesystem::remove_all(at(folder));
      if (std::filesystem::exists(at(std::string("saved") + folder))) {
        std::filesystem::rename(at(std::string("saved") + folder), at(folder));
      }
    }
    h = norvane_open(file.c_str());
    handles_.push_back(h);
    return take(norvane_list_nodes(h, nullptr)) + " " + take(norvane_query_timeseries(h, "load", 0, 1000));
  }

  void TearDown() override {
    for (NorvaneHandle* h : handles_) norvane_close(h);
    FfiTest::TearDown();
  }

  std::vector<Statement> statements();
  // The folder of the row being played, set before each play; at() builds paths inside it.
  std::filesystem::path row_dir_;
  std::vector<NorvaneHandle*> handles_;
};

// The rows come first in one list, then rows built by loops from small tables. A wording that
// several rows share is kept once in a string, so the header's sentence and the rows that play its
// cases check the same text.
std::vector<Statement> HeaderStatements::statements() {
  // The sentence on a file that is not a database. The two norvane_open rows that open 8192 'x'
  // bytes and an overwritten header check it.
  const std::string not_a_database =
      "a file that is not a database file, or whose header (page 0, which has no checksum) fails the checks FAILURES "
      "lists, NVX-FFI-099";
  // Used both by a row below and by the page-0 damage table after the list, each row checking one
  // case of the same sentence.
  const std::string header_checks =
      "NVX-FFI-099 the rest, among them a file that is not a database file or whose header (page 0) fails the open's "
      "checks (\"Invalid database header\" for a wrong magic, bytes 0-3, or page size, bytes 8-11; \"Serialization "
      "error: ...\" when page 0 does not decode: a protection word, bytes 52-55, above 2, or a salt-tag or "
      "automatic-table byte other than 0 or 1)";
  const std::string page_zero_unchecked =
      "Page 0 carries no checksum, and an open checks no more of it than these fields, that its page count and root "
      "page lead to a sound tree (else NVX-IO-003), and on a protected file that the salt and check tag fit the "
      "password (else NVX-AUTH-001)";
  // Checked by six rows built in a loop after the list, one for each kind of refused column list.
  const std::string column_list =
      "The list may hold only \"*\", plain names and calls of one name or \"*\" (COUNT(*), SUM(x)), commas optional; "
      "anything else in it (a dotted name p.name, an alias name AS n, a quoted name, a number, a keyword, COUNT(1)) "
      "answers \"Database corrupted: Expected FROM\"";
  const std::string skipped_column =
      "a quoted name ({\"email\": ...} or {'email': ...}) or one spelled as a keyword ({limit: ...}, and so default, "
      "json, table, to, on, set and the language's other keywords) is skipped without a word, and its rule with it; "
      "the answer counts the columns kept (\"created with 0 column(s)\")";
  // Played by a new database whose handle ended before its first sync, beside no double-write file
  // or beside another such database's.
  const std::string unneeded_copy =
      "(only a copy that holds a flush is needed: a page file no flush has written yet, as a database killed before "
      "its first sync leaves it, opens with every record of its log beside a missing double-write file or another's "
      "that holds no flush either)";
  // The failure text of .BACKUP to /tmp/. The library writes that path as "<path>", which the
  // pattern matcher keeps literal.
  const std::string to_a_folder =
      "Database corrupted: Failed to write backup file: <path> is a directory, not a regular file";
  // The same text twice, as answer_and_last_error shapes it: the query's failure JSON, then ", ",
  // then the last error.
  const std::string answered_to_a_folder = R"({"ok":false,"result":")" + to_a_folder + R"("}, )" + to_a_folder;
  const std::string any_ram_name =
      "The rule is the disk engine's: a RAM table (norvane_create_ram_table, norvane_create_table_with_engine with "
      "\"RAM\", an insert on a RAM database) takes any name, \"\" and \"k:l\" among them (the first record of \"k:l\" "
      "is \"k:l_1\")";
  const std::string unparsed =
      "the few texts that do not parse, with \"parse error: <why>\": under 6 bytes, a \")\" before the first \"(\" "
      "(also after \"->\"), a \"]\" before the first \"[\", or \" RETURN \" before the end of \" WHERE \"";
  // The words are looked up verbatim in the header, and the three rows below each play one kind.
  const std::string bad_name =
      "\"Invalid <kind> name '<name>': names may not contain '/', '\\' or control characters, nor be '.' or '..'\" "
      "(<kind>: \"vector index\", \"time-series\" or \"topic\")";
  // Shared by the two rows that query code = '007' and code = 7. Both must answer number_row,
  // which holds c_2 alone.
  const std::string equality = "`code = '007'` and `code = 7` find a stored number 7 and never a stored text \"007\"";
  const std::string number_row = R"({"count":1,"ok":true,"rows":[{"_id":"c_2","code":7}]})";
  // Checked twice: with both later companions in place, and with the double-write file removed, in
  // which case the context names it missing.
  const std::string put_back =
      "a double-write file or log of a later state of that database (the usual case), of another database, or a log "
      "without the double-write file of the backup's last flush, makes the open fail with NVX-IO-003 and change no "
      "file";
  std::vector<Statement> rows = {
      // The codes of the database's files.
      {"",
       {"NVX-IO-001 a missing file or folder"},
       "NVX-IO-001: Database file 'database' not found",
       [&] { return refusal_of(norvane_open(at("gone/app.nvx").c_str())); }},
      {"",
       {"NVX-IO-002 a refused permission"},
       "NVX-IO-002: Permission denied accessing 'database'",
       [&] {
         const std::string file = create_database("private.nvx");
         // The row folder is opened to everyone so the unprivileged child can reach the file,
         // whose own permissions are removed. The child drops root rights first, so the refusal
         // holds even when the tests run as root.
         std::filesystem::permissions(row_dir_, std::filesystem::perms::all);
         std::filesystem::permissions(file, std::filesystem::perms::none);
         return norvane::testing::text_from_child(norvane::testing::drop_root_rights,
                                                  [&] { return refusal_of(norvane_open(file.c_str())); });
       }},
      {"",
       {"NVX-IO-003 a damaged page or tree",
        "for a damaged page which page (\"Page checksum mismatch at page 102\", not which file)"},
       "NVX-IO-003 Page checksum mismatch at page <n>; no file changed",
       [&] { return refused_open_keeping_files(damaged_page_database()); }},
      {"norvane_open",
       {"a damaged page or tree NVX-IO-003 (the context says which page, \"Page checksum mismatch at page <n>\""},
       "NVX-IO-003 Page checksum mismatch at page <n>; no file changed",
       [&] { return refused_open_keeping_files(damaged_page_database()); }},
      {"",
       {"for companions that do not belong, each file by its role and what to do"},
       "NVX-IO-003 ... the log '...' ...; no file changed",
       [&] { return refused_open_keeping_files(backup_beside_later_companions()); }},
      {"",
       {"NVX-IO-004 a file that another handle has open"},
       "NVX-IO-004: Database file 'database' is locked by another handle",
       [&] {
         // The first handle stays in handles_, so the second open of the same file finds it held.
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         return refusal_of(norvane_open(at("app.nvx").c_str()));
       }},
      {"",
       {"NVX-IO-099 any other file error"},
       "NVX-IO-099: I/O error: ...",
       [&] {
         // A folder at the database file's name is a file error without a code of its own.
         std::filesystem::create_directory(at("folder.nvx"));
         return refusal_of(norvane_open(at("folder.nvx").c_str()));
       }},
      {"",
       {"NVX-AUTH-001 a wrong password"},
       "NVX-AUTH-001: Incorrect password for database 'database'",
       [&] {
         // "long enough" has 11 bytes, over the 8-byte minimum, so the refusal concerns the wrong
         // password and not its length.
         const std::string file = create_database("locked.nvx", "long enough");
         return refusal_of(norvane_open_with_password(file.c_str(), "not the one"));
       }},
      {"",
       {"NVX-AUTH-099 a password shorter than 8 bytes (\"Password must be at least 8 characters long\"; NVX-AUTH-002 "
        "is never given)"},
       "NVX-AUTH-099: Password must be at least 8 characters long",
       [&] { return refusal_of(norvane_open_with_password(at("new.nvx").c_str(), "short")); }},
      {"norvane_open_with_password",
       {"a password under 8 bytes, for a new file or an existing one, NVX-AUTH-099 (\"Password must be at least 8 "
        "characters long\")"},
       "NVX-AUTH-099: Password must be at least 8 characters long",
       [&] {
         // The same text answers for a protected file that exists, not only for a new one.
         const std::string file = create_database("locked.nvx", "long enough");
         return refusal_of(norvane_open_with_password(file.c_str(), "short"));
       }},
      {"",
       {"or a missing or unwanted password"},
       "NVX-AUTH-099: Database is password-protected but no password provided",
       [&] { return refusal_of(norvane_open(create_database("locked.nvx", "long enough").c_str())); }},
      {"norvane_open_with_password",
       {"a password for an unprotected file, or none for a protected one, NVX-AUTH-099"},
       "NVX-AUTH-099: Password provided but database is not password-protected",
       [&] { return refusal_of(norvane_open_with_password(create_database("open.nvx").c_str(), "long enough")); }},
      {"",
       {"NVX-QUERY-004 a refused value (constraints, the engine's tables, unknown transactions)"},
       "NULL, NVX-QUERY-004: Table '_sys_metadata' belongs to the engine and cannot be written to.",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         // _sys_metadata is one of the engine's own tables. The insert answers NULL, and the last
         // error carries NVX-QUERY-004.
         return with_last_error(answer_of(norvane_insert(handles_.back(), "_sys_metadata", "{}")));
       }},
      {"norvane_commit_transaction",
       {"(NVX-QUERY-004 \"Transaction not found\")"},
       "-1, NVX-QUERY-004: Transaction not found",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         // No transaction was begun on this new handle, so id 7 is unknown. The status -1 and the
         // last error are joined.
         return with_last_error(std::to_string(norvane_commit_transaction(handles_.back(), 7)));
       }},
      {"",
       {header_checks},
       "NVX-FFI-099: Invalid database header",
       [&] {
         // 8192 zero bytes; the row expects the text for a wrong magic number.
         write_file(at("zeros.nvx"), std::string(8192, '\0'));
         return refusal_of(norvane_open(at("zeros.nvx").c_str()));
       }},
      {"norvane_open",
       {not_a_database},
       "NVX-FFI-099: Serialization error: ...",
       [&] {
         // 8192 'x' bytes; here the row expects "Serialization error:" followed by any text.
         write_file(at("text.nvx"), std::string(8192, 'x'));
         return refusal_of(norvane_open(at("text.nvx").c_str()));
       }},
      {"norvane_open",
       {not_a_database},
       "NVX-FFI-099: Serialization error: ...",
       [&] { return refusal_of(norvane_open(overwritten_header_database().c_str())); }},
      // What a record says beside its code.
      {"",
       {"\"Norvane.open()\" stands for norvane_open"},
       "... | Use Norvane.open() to create a new database automatically | ...",
       [&] {
         refusal_of(norvane_open(at("gone/app.nvx").c_str()));
         // The middle piece " | Use Norvane.open() ... automatically | " carries a separator on
         // each side, so this suggestion must stand between two others, neither first nor last.
         return record({"suggestions"});
       }},
      {"",
       {"norvane_verify_integrity() needs a handle, which a refused open does not give"},
       "no handle: Restore from a backup if available | Run norvane_verify_integrity() to get a detailed corruption "
       "report",
       [&] {
         const std::string opened = refusal_of(norvane_open(damaged_page_database().c_str()));
         // The prefix shows whether a handle came back at all. The suggestion to run
         // norvane_verify_integrity() reaches a host that has no handle to call it with.
         return (opened == "opened" ? "a handle: " : "no handle: ") + record({"suggestions"});
       }},
      {"",
       {"is a plain message: norvane_last_error gives the message alone, and the record's code is NVX-FFI-099 with an "
        "empty context and no suggestions"},
       R"(Vector index not found {"code":"NVX-FFI-099","message":"Vector index not found","context":"","suggestions":[],"doc_link":"..."})",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         // Dropping an index that does not exist fails with a plain message. The answer puts that
         // message alone before the whole JSON record, whose doc_link may be any text.
         norvane_drop_vector_index(handles_.back(), "none");
         const char* details = norvane_last_error_json();
         return last_error() + " " + (details != nullptr ? details : "<none>");
       }},
      {"",
       {"a path that begins with /home/, /tmp/, /var/, /usr/, /etc/, /opt/, /root or /proc",
        "are replaced by \"<path>\" up to the next blank or quote"},
       "NULL, NVX-IO-099: I/O error: backup: copy failed: <path> is a directory, not a regular file",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         // /tmp/ is a directory, so the backup fails, and the /tmp/ prefix puts the path under the
         // redaction the row expects as "<path>".
         return with_last_error(answer_of(norvane_backup(handles_.back(), "/tmp/")));
       }},
      {"",
       {"other paths (relative ones, /data/...) are shown as given"},
       "NULL, NVX-IO-099: I/O error: backup: copy failed: . is a directory, not a regular file",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         return with_last_error(answer_of(norvane_backup(handles_.back(), ".")));
       }},
      // Answers of single exports.
      {"norvane_get_engine_type",
       {"the first of \"Vector\", \"Time-Series\", \"Graph\", \"Streaming\" (in this order, not the order the "
        "stores were opened in)"},
       "Graph, then Vector",
       [&] {
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         handles_.push_back(h);
         // Listing nodes opens the graph store, and listing vector indexes then opens the vector
         // store. The engine type answers Graph while only the graph store is open, then Vector,
         // which comes before Graph in the fixed order.
         take(norvane_list_nodes(h, nullptr));
         const std::string first = take(norvane_get_engine_type(h));
         take(norvane_list_vector_indexes(h));
         return first + ", then " + take(norvane_get_engine_type(h));
       }},
      {"norvane_update",
       {"A `json` or stored record that is no object changes nothing, yet counts as an update: the record is written "
        "back as it was, the call returns 1, and norvane_get_history shows an \"UPDATE\" whose \"data\" equals its "
        "\"prev_data\""},
       R"(1, {"_id":"t_1","a":1}, UPDATE with data as before)",
       [&] { return update(R"({"a":1})", "[1, 2]"); }},
      {"norvane_update",
       {"A `json` or stored record that is no object changes nothing"},
       "1, [1,2,3], UPDATE with data as before",
       [&] { return update("[1, 2, 3]", R"({"b":2})"); }},
      {"norvane_graph_traverse",
       {"(\"garbage\" and \"MATCH (a:city RETURN a\" give every node, bound to the empty name)"},
       R"([{"bindings":[["",{"id":"node_1","properties":{},"type":"town"}]]}])",
       [&] { return traverse("garbage"); }},
      {"norvane_graph_traverse",
       {"(\"garbage\" and \"MATCH (a:city RETURN a\" give every node, bound to the empty name)"},
       R"([{"bindings":[["",{"id":"node_1","properties":{},"type":"town"}]]}])",
       [&] { return traverse("MATCH (a:city RETURN a"); }},
      {"norvane_graph_traverse", {unparsed}, "NULL, parse error: ...", [&] { return traverse("MATC"); }},
      {"norvane_graph_traverse", {unparsed}, "NULL, parse error: ...", [&] { return traverse("MATCH )a("); }},
      {"norvane_graph_traverse", {unparsed}, "NULL, parse error: ...", [&] { return traverse("MATCH (a)-[r]->)b("); }},
      {"norvane_graph_traverse", {unparsed}, "NULL, parse error: ...", [&] { return traverse("MATCH (a)-]r[->(b)"); }},
      {"norvane_graph_traverse",
       {unparsed},
       "NULL, parse error: ...",
       [&] { return traverse("MATCH (a) RETURN a WHERE a.x = 1"); }},
      {"norvane_backup",
       {"when the target is the database file, its log or its double-write file"},
       "NULL, NVX-IO-099: I/O error: backup: copy failed: the destination is the database's double-write file",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         // The destination is this database's own double-write file, which the backup must refuse.
         return with_last_error(answer_of(norvane_backup(handles_.back(), at("app.nvx.dwb").c_str())));
       }},
      // Names that become file names.
      {"",
       {bad_name},
       "-1, Invalid vector index name 'a/b': names may not contain '/', '\\' or control characters, nor be '.' or '..'",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         // The status -1 comes first, then the last error text, as with_last_error joins them.
         return with_last_error(
             std::to_string(norvane_create_vector_index(handles_.back(), "a/b", nullptr, 2, nullptr)));
       }},
      {"",
       {bad_name},
       "-1, Invalid time-series name '..': names may not contain '/', '\\' or control characters, nor be '.' or '..'",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         return with_last_error(std::to_string(norvane_create_timeseries(handles_.back(), "..", 0)));
       }},
      {"",
       {bad_name},
       "-1, Invalid topic name 'a\\b': names may not contain '/', '\\' or control characters, nor be '.' or '..'",
       [&] {
         handles_.push_back(norvane_open(at("app.nvx").c_str()));
         return with_last_error(std::to_string(norvane_create_topic(handles_.back(), "a\\b", 1, 0)));
       }},
      // Two databases in one folder.
      {"",
       {"both hand out the same ids (\"node_1\" twice) and offsets, and each file one of them saves overwrites the "
        "other's changes: writes are lost"},
       "node_1 and node_1, then 1 node",
       [&] {
         // Both databases live in the same row folder and so share its store folders.
         NorvaneHandle* a = norvane_open(at("a.nvx").c_str());
         NorvaneHandle* b = norvane_open(at("b.nvx").c_str());
         take(norvane_list_nodes(a, nullptr));
         take(norvane_list_nodes(b, nullptr));
         const std::string ids =
             take(norvane_create_node(a, "city", "{}")) + " and " + take(norvane_create_node(b, "city", "{}"));
         // Both handles are closed before a is reopened. After two creates, a list of one node
         // shows that one handle's write was lost.
         norvane_close(a);
         norvane_close(b);
         handles_.push_back(norvane_open(at("a.nvx").c_str()));
         return ids + ", then " +
                std::to_string(Json::parse(take(norvane_list_nodes(handles_.back(), nullptr))).size()) + " node";
       }},
      // The SELECT shortcut's equality.
      {"", {equality}, number_row, [&] { return query("SELECT * FROM c WHERE code = '007'"); }},
      {"", {equality}, number_row, [&] { return query("SELECT * FROM c WHERE code = 7"); }},
      {"",
       {"(a text is no number: `code != '007'` finds it;"},
       R"({"count":1,"ok":true,"rows":[{"_id":"c_1","code":"007"}]})",
       [&] { return query("SELECT * FROM c WHERE code != '007'"); }},
      {"",
       {"norvane_query_safe binds \"007\" as the value '007', with the same answer)"},
       number_row,
       [&] { return take(norvane_query_safe(with_codes(), "SELECT * FROM c WHERE code = ?1", R"(["007"])")); }},
      {"",
       {"send the SELECT to the statement language (below), whose = finds both the text \"007\" and the number 7 for "
        "'007'"},
       "2 row(s) returned.",
       [&] {
         // The line break before FROM sends the SELECT to the statement language, as the
         // column-list rows also do. Only the result's first line, the row count, is compared.
         const std::string result =
             Json::parse(query("SELECT *\nFROM c WHERE code = '007'"))["result"].get<std::string>();
         return result.substr(0, result.find('\n'));
       }},
      // What a file backup holds, and putting it back.
      {"",
       {"Nothing else is in it: not the model stores' folders, not the tables of a RAM store (norvane_snapshot saves "
        "those), not subscriptions or consumer-group positions, not the record history (its sync empties the log, as "
        "norvane_sync does)"},
       "history [], then the copy holds 1 record, nodes [], 0 RAM records",
       [&] {
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         take(norvane_insert(h, "t", R"({"a":1})"));
         take(norvane_create_node(h, "city", "{}"));
         // A RAM table with one record, to show that the file backup leaves it out.
         norvane_create_ram_table(h, "r");
         take(norvane_insert(h, "r", R"({"a":1})"));
         take(norvane_backup(h, at("copy/app.nvx").c_str()));
         // The history is read after the backup. The header says the backup's sync empties the
         // log, so the expected answer is [].
         const std::string history = take(norvane_get_history(h, "t", "t_1"));
         norvane_close(h);
         h = norvane_open(at("copy/app.nvx").c_str());
         handles_.push_back(h);
         return "history " + history + ", then the copy holds " + std::to_string(norvane_count(h, "t")) +
                " record, nodes " + take(norvane_list_nodes(h, nullptr)) + ", " +
                std::to_string(norvane_count(h, "r")) + " RAM records";
       }},
      {"",
       {"A file backup goes back alone: put it at the database file's name and delete \"<file>.wal\" and "
        "\"<file>.dwb\" there. The open then takes the page file as it is",
        "and makes a new log and double-write file"},
       "1 record, with a log and a double-write file",
       [&] {
         const std::string file = backup_beside_later_companions();
         // Removing both companions is the put-back the header describes. The open then makes new
         // ones, which the answer checks exist.
         std::filesystem::remove(file + ".wal");
         std::filesystem::remove(file + ".dwb");
         NorvaneHandle* h = norvane_open(file.c_str());
         handles_.push_back(h);
         return std::to_string(norvane_count(h, "t")) + " record, with " +
                (std::filesystem::exists(file + ".wal") ? "a log" : "no log") + " and " +
                (std::filesystem::exists(file + ".dwb") ? "a double-write file" : "no double-write file");
       }},
      {"",
       {put_back},
       "NVX-IO-003 ...; no file changed",
       [&] { return refused_open_keeping_files(backup_beside_later_companions()); }},
      {"",
       {put_back},
       "NVX-IO-003 Double-write file '...' is missing: ...; no file changed",
       [&] {
         const std::string file = backup_beside_later_companions();
         // Only the double-write file is removed; the later log stays, and the row expects the
         // context to name the missing copy.
         std::filesystem::remove(file + ".dwb");
         return refused_open_keeping_files(file);
       }},
      {"",
       {"a backup not marked beside an empty log opens as it is"},
       "opened, 1 record",
       [&] {
         // create_database leaves t_1 and closes. The backup is taken on reopening, before record
         // 2.
         const std::string file = create_database("app.nvx");
         NorvaneHandle* h = norvane_open(file.c_str());
         take(norvane_backup(h, at("copy.nvx").c_str()));
         take(norvane_insert(h, "t", R"({"a":2})"));
         norvane_close(h);
         // The one-record copy replaces the file whose log and double-write file saw record 2 and
         // the close.
         std::filesystem::copy_file(at("copy.nvx"), file, std::filesystem::copy_options::overwrite_existing);
         h = norvane_open(file.c_str());
         if (h == nullptr) return last_error();
         handles_.push_back(h);
         return "opened, " + std::to_string(norvane_count(h, "t")) + " record";
       }},
      {"",
       {"norvane_restore never reads a file backup: it reads RAM snapshots"},
       "-1, Database corrupted: Snapshot deserialize error: ...",
       [&] {
         // A RAM database backs up to a file that norvane_restore then refuses to read as a
         // snapshot.
         NorvaneHandle* h = norvane_create_ram_db(at("ram.nvx").c_str(), 0);
         handles_.push_back(h);
         take(norvane_backup(h, at("copy.nvx").c_str()));
         return with_last_error(std::to_string(norvane_restore(h, at("copy.nvx").c_str())));
       }},
      // The model stores' folders.
      {"",
       {"in the files \"_graph.json\"; \"_vector_collections.json\" and one \"_vector_<index>.json\" per index; "
        "\"_ts_defs.json\" and one \"_ts_<series>.ndjson\" per series; \"_stream_defs.json\" and one "
        "\"_stream_<topic>.ndjson\" per topic"},
       "_graph/_graph.json _streaming/_stream_defs.json _streaming/_stream_news.ndjson _timeseries/_ts_defs.json "
       "_timeseries/_ts_load.ndjson _vector/_vector_collections.json _vector/_vector_docs.json",
       [&] { return store_files(); }},
      {"",
       {"Copy each folder whole then, before the next call that changes a store.",
        "Model stores: replace each folder whole with its copy (delete it, then put the copy in its place) before a "
        "handle uses the store."},
       R"([{"id":"node_1","node_type":"city","properties":{}}] [{"timestamp":60,"timestamp_ns":60000000000,"value":1.0}])",
       [&] { return stores_put_back(); }},
      // Messages published before a "latest" subscription's first poll.
      {"",
       {"starts at the topic's next offset when it is first polled, not when it is made, so it never reads the "
        "messages published in between"},
       "first poll -, second poll 2",
       [&] { return latest_subscription(nullptr, false); }},
      {"",
       {"(and a group's first read of a topic through one)"},
       "first poll -, second poll 2",
       [&] { return latest_subscription("readers", false); }},
      {"",
       {"Poll it once right after subscribing (a poll that returns nothing still fixes the start)"},
       "first poll -, second poll 1,2",
       [&] { return latest_subscription(nullptr, true); }},
      // The page file's length.
      {"README.md",
       {"(a new database of 409,600 bytes is 524,288 after its first write), and the close cuts the unused room off "
        "again (413,696 bytes)"},
       "409600, 524288 open, 413696 closed",
       [&] {
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         // Three sizes from one handle: right after the create, after the first insert while it is
         // open, and after the close.
         const auto created = std::filesystem::file_size(at("app.nvx"));
         take(norvane_insert(h, "t", R"({"a":1})"));
         const auto open = std::filesystem::file_size(at("app.nvx"));
         norvane_close(h);
         return std::to_string(created) + ", " + std::to_string(open) + " open, " +
                std::to_string(std::filesystem::file_size(at("app.nvx"))) + " closed";
       }},
      // What a refused open and a failed statement show of a path.
      {"",
       {"A refused open names no path in its message: whatever path was given, relative or not, the file is "
        "'database'"},
       "NVX-IO-001: Database file 'database' not found",
       [&] { return refusal_of(norvane_open("a-folder-no-test-makes/app.nvx")); }},
      {"README.md",
       {"A refused open names no path: whatever path was given, relative or not, its message calls the file "
        "`'database'` (`NVX-IO-001: Database file 'database' not found`)"},
       "NVX-IO-001: Database file 'database' not found",
       [&] { return refusal_of(norvane_open("a-folder-no-test-makes/app.nvx")); }},
      {"norvane_query",
       {"Either failure form also sets the last error (NVX-FFI-099, the same text)"},
       answered_to_a_folder,
       [&] { return answer_and_last_error(".BACKUP '/tmp/';"); }},
      {"",
       {"and in norvane_query's failure answers, which repeat the last error's text, a path that begins with"},
       answered_to_a_folder,
       [&] { return answer_and_last_error(".BACKUP '/tmp/';"); }},
      // A double-write file that holds no flush.
      {"",
       {unneeded_copy},
       "opened, 3 records",
       [&] {
         // The child's three inserts were never synced, and the double-write file is removed, so
         // every record must come from the log.
         const std::string file = killed_before_first_flush("app.nvx");
         std::filesystem::remove(file + ".dwb");
         return records_after_open(file);
       }},
      {"README.md",
       {"A copy that holds no flush is not needed: a database killed before its first flush (a new one, before its "
        "first sync) leaves an empty double-write file, and its page file opens with every record of its log beside a "
        "missing one or another crashed database's empty one"},
       "opened, 3 records",
       [&] {
         const std::string file = killed_before_first_flush("app.nvx");
         // A second such database supplies another database's double-write file that holds no
         // flush either.
         const std::string other = killed_before_first_flush("other.nvx");
         std::filesystem::copy_file(other + ".dwb", file + ".dwb", std::filesystem::copy_options::overwrite_existing);
         return records_after_open(file);
       }},
      // Page 0 (the fields an open refuses are in the table after this list).
      {"",
       {page_zero_unchecked},
       "NVX-AUTH-001: Incorrect password for database 'database'",
       [&] {
         // A protected database with one byte of page 0 flipped. Opening it with the right
         // password is refused as a wrong password.
         const std::string file = damaged_page_zero("salted.nvx", 60, 0x01, "long enough");
         return refusal_of(norvane_open_with_password(file.c_str(), "long enough"));
       }},
      {"",
       {page_zero_unchecked,
        "other damage in page 0 (the version, the times, the flush number and token, the zero rest, a protection word "
        "turned from 0 to 1 or a flipped automatic-table byte) opens without an error and passes "
        "norvane_verify_integrity"},
       "4 28 36 44 52 57 128 4000: each opened with its record, valid",
       [&] {
         std::string offsets, failed;
         // Each offset gets its own file p<offset>.nvx and its own handle. A refusal, a count
         // other than 1, or a report without "valid":true is collected, and the answer matches
         // only when nothing was.
         for (const size_t offset : {4, 28, 36, 44, 52, 57, 128, 4000}) {
           const std::string at_offset = std::to_string(offset);
           join(offsets, " ", at_offset);
           NorvaneHandle* h = norvane_open(damaged_page_zero("p" + at_offset + ".nvx", offset, 0x01).c_str());
           if (h == nullptr) {
             join(failed, "; ", at_offset + " refused: " + last_error());
             continue;
           }
           handles_.push_back(h);
           const std::string report = take(norvane_verify_integrity(h));
           if (norvane_count(h, "t") != 1 || report.find(R"("valid":true)") == std::string::npos) {
             join(failed, "; ", at_offset + ": " + report);
           }
         }
         return offsets + ": " + (failed.empty() ? "each opened with its record, valid" : failed);
       }},
      {"README.md",
       {"CRC-32 on every page but page 0, the header, which has none"},
       "opened, 1 records",
       [&] { return records_after_open(damaged_page_zero("p.nvx", 36, 0x01)); }},
      // Making tables.
      {"",
       {"`CREATE TABLE g:h` makes \"g\", `CREATE TABLE ''` answers \"Expected table name\""},
       R"(g 1, g:h 0; {"ok":false,"result":"Database corrupted: Expected table name"})",
       [&] {
         // CREATE TABLE g:h is expected to make "g": norvane_table_exists answers 1 for "g" and 0
         // for "g:h".
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         handles_.push_back(h);
         take(norvane_query(h, "CREATE TABLE g:h"));
         return "g " + std::to_string(norvane_table_exists(h, "g")) + ", g:h " +
                std::to_string(norvane_table_exists(h, "g:h")) + "; " + take(norvane_query(h, "CREATE TABLE ''"));
       }},
      {"",
       {"a name too long fails with the same text as a plain message (\"Validation error: Key of <n> bytes exceeds the "
        "1024-byte limit\")"},
       R"({"ok":false,"result":"Validation error: Key of <n> bytes exceeds the 1024-byte limit"}, )"
       "Validation error: Key of <n> bytes exceeds the 1024-byte limit",
       [&] {
         std::string sql = "CREATE TABLE ";
         // A name of 600 x's; "<n>" in the pattern stands for whatever byte count the message
         // gives.
         sql.append(600, 'x');
         return answer_and_last_error(sql);
       }},
      {"",
       {"a schema is read only when \"{\" follows it at once: anything else after the name is ignored, so `CREATE "
        "TABLE g:h` makes the table \"g\""},
       "...Table 'g' created schema-free (NoSQL mode)..., then g_1 g_2",
       [&] {
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         handles_.push_back(h);
         // The schema after g:h is ignored, so UNIQUE never reaches column a, and the second
         // insert of a:1 succeeds as g_2.
         const std::string made = take(norvane_query(h, "CREATE TABLE g:h {a: 'UNIQUE'}"));
         const std::string first = take(norvane_insert(h, "g", R"({"a":1})"));
         return made + ", then " + first + " " + take(norvane_insert(h, "g", R"({"a":1})"));
       }},
      {"",
       {any_ram_name},
       "0 0 0, k:l_1 _1 m:n_1, on a RAM database a:b_1",
       [&] {
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         handles_.push_back(h);
         // Each create answers 0. Ids are the table name, "_" and a number, so "" gives "_1" and
         // "k:l" gives "k:l_1".
         const std::string made = std::to_string(norvane_create_table_with_engine(h, "k:l", "RAM")) + " " +
                                  std::to_string(norvane_create_table_with_engine(h, "", "RAM")) + " " +
                                  std::to_string(norvane_create_ram_table(h, "m:n"));
         const std::string ids = take(norvane_insert(h, "k:l", "{}")) + " " + take(norvane_insert(h, "", "{}")) + " " +
                                 take(norvane_insert(h, "m:n", "{}"));
         NorvaneHandle* ram = norvane_create_ram_db(at("ram.nvx").c_str(), 0);
         handles_.push_back(ram);
         return made + ", " + ids + ", on a RAM database " + take(norvane_insert(ram, "a:b", "{}"));
       }},
      {"README.md",
       {"The rule is the disk engine's: a RAM table takes any name (`\"\"`, `k:l`, whose first record is `k:l_1`)"},
       "0, k:l_1",
       [&] {
         NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
         handles_.push_back(h);
         const std::string made = std::to_string(norvane_create_ram_table(h, "k:l"));
         return made + ", " + take(norvane_insert(h, "k:l", "{}"));
       }},
      // Statements the language reads otherwise than a user may expect.
      {"README.md",
       {"The shortcut ignores the column list (and JOIN and aggregates), whatever it holds, and returns whole records"},
       number_row,
       [&] { return query("SELECT c.code AS n, 'x' FROM c WHERE code = 7"); }},
      {"",
       {"HELP's title reads \"Norvane-DB v1.2.1 Commands\", a text of the statement language's own, not this library's "
        "version (norvane_version() names that)"},
       "titled Norvane-DB v1.2.1, the library <version>",
       [&] { return help_title(); }},
      {"README.md",
       {"`HELP` titles its text \"Norvane-DB v1.2.1 Commands\", not the library's version"},
       "titled Norvane-DB v1.2.1, the library <version>",
       [&] { return help_title(); }},
  };
  // Page 0: the fields an open refuses when damaged (the byte at `offset` xor-ed with `mask`).
  struct PageZeroDamage {
    // The header sentence a damage checks: header_checks for a refused field, page_zero_unchecked
    // for a root page that leads to no sound tree.
    std::string says;
    size_t offset;
    char mask;
    const char* answer;
  };
  // The masks follow the notes beside each entry: byte 52 xor 0x03 gives a protection word of 3,
  // above 2, and byte 56 xor 0x02 gives a salt tag of 2.
  const PageZeroDamage damages[] = {
      {header_checks, 9, 0x01, "NVX-FFI-099: Invalid database header"},                        // page size
      {header_checks, 52, 0x03, "NVX-FFI-099: Serialization error: ..."},                      // protection 3
      {header_checks, 56, 0x02, "NVX-FFI-099: Serialization error: ..."},                      // salt tag 2
      {page_zero_unchecked, 24, 0x01, "NVX-IO-003: Database file 'database' is corrupted"},  // root page
  };
  // Each damage becomes a row checked against the opening comment, in a file named after its
  // offset (p9.nvx for the page size).
  for (const PageZeroDamage& damage : damages) {
    // offset and mask are captured by value, because `damages` is local to statements() and the
    // rows are played after it has returned.
    rows.push_back({"", {damage.says}, damage.answer, [this, offset = damage.offset, mask = damage.mask] {
                      std::string name = "p";
                      name += std::to_string(offset);
                      name += ".nvx";
                      const std::string file = damaged_page_zero(name, offset, mask);
                      return refusal_of(norvane_open(file.c_str()));
                    }});
  }
  // HAVING, by either way.
  for (const char* sql : {"SELECT * FROM c HAVING code > 1", "SELECT *\nFROM c HAVING code > 1"}) {
    // Both ways of sending the SELECT must name HAVING: the shortcut, and the statement language
    // reached through the line break. sql points to a string literal, which outlives statements().
    rows.push_back({"README.md",
                    {"naming the clause: `{\"ok\":false,\"result\":\"Database corrupted: GROUP BY is not supported: "
                     "...\"}` (or `HAVING is not supported: ...`)"},
                    R"({"ok":false,"result":"Database corrupted: HAVING is not supported: ..."})",
                    [this, sql] { return query(sql); }});
  }
  // Column lists the statement language refuses.
  for (const char* sql : {"SELECT p.name\nFROM c", "SELECT code AS n\nFROM c", "SELECT \"code\"\nFROM c",
                          "SELECT 1\nFROM c", "SELECT limit\nFROM c", "SELECT COUNT(1)\nFROM c"}) {
    // Six column lists, one for each kind the header names: dotted name, alias, quoted name,
    // number, keyword and COUNT(1). Each line break reaches the statement language.
    rows.push_back({"", {column_list}, R"({"ok":false,"result":"Database corrupted: Expected FROM"})", [this, sql] {
                      return query(sql);
                    }});
  }
  rows.push_back({"README.md",
                  {"There the list may hold only `*`, plain names and calls of one name or `*` (`COUNT(*)`, `SUM(x)`), "
                   "commas optional; anything else in it (a dotted name `p.name`, an alias `name AS n`, a quoted name, "
                   "a number, a keyword, `COUNT(1)`) answers `Database corrupted: Expected FROM`"},
                  R"({"ok":false,"result":"Database corrupted: Expected FROM"})",
                  [this] { return query("SELECT code AS n\nFROM c"); }});
  // CREATE TABLE columns: only a plain name keeps its rule.
  struct Schema {
    const char* sql;
    const char* answer;
  };
  // Quoted and keyword column names are skipped, so the first three schemas keep 0 columns and
  // accept the same email twice (u_1 u_2). Only the last schema's plain email keeps its UNIQUE
  // rule, and its second insert is refused.
  const Schema schemas[] = {
      {R"(CREATE TABLE u {"email": 'VARCHAR(100) UNIQUE'})", "...created with 0 column(s)...; u_1 u_2"},
      {"CREATE TABLE u {'email': 'UNIQUE'}", "...created with 0 column(s)...; u_1 u_2"},
      {"CREATE TABLE u {limit: 'UNIQUE', table: 'UNIQUE'}", "...created with 0 column(s)...; u_1 u_2"},
      {"CREATE TABLE u {email: 'VARCHAR(100) UNIQUE', limit: 'UNIQUE'}",
       "...created with 1 column(s)...; u_1 NULL, NVX-QUERY-004: Unique constraint violation: column 'email' ..."},
  };
  for (const Schema& schema : schemas) {
    // schema is captured by value, since the array it comes from ends with statements().
    rows.push_back({"", {skipped_column}, schema.answer, [this, schema] {
                      NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
                      handles_.push_back(h);
                      const std::string made = take(norvane_query(h, schema.sql));
                      const char* record = R"({"email":"a@b","limit":1,"table":1})";
                      const std::string first = answer_of(norvane_insert(h, "u", record));
                      const std::string second = answer_of(norvane_insert(h, "u", record));
                      // A refused second insert answers NULL followed by its last error, which the
                      // last schema's pattern expects.
                      return made + "; " + first + " " + (second == "NULL" ? with_last_error(second) : second);
                    }});
  }
  rows.push_back({"README.md",
                  {"A column name must be a plain name: a quoted one (`{\"email\": 'VARCHAR(100) UNIQUE'}`, as JSON "
                   "would have it) or one spelled as a keyword (`limit`, `default`, `json`, `table` and the language's "
                   "other keywords) is skipped without a word, and its rule with it"},
                  "...created with 0 column(s)..., u_1 u_2",
                  [this] {
                    NorvaneHandle* h = norvane_open(at("app.nvx").c_str());
                    handles_.push_back(h);
                    const std::string made = take(norvane_query(h, R"(CREATE TABLE u {"email": 'UNIQUE'})"));
                    const std::string first = take(norvane_insert(h, "u", R"({"email":"a@b"})"));
                    return made + ", " + first + " " + take(norvane_insert(h, "u", R"({"email":"a@b"})"));
                  }});
  return rows;
}

// The text a statement's `where` names.
std::string stated_in(const std::string& where) {
  const std::string header = public_header_text();
  if (where.empty()) return collapsed(header.substr(0, header.find("*/")));
  if (where == "README.md") {
    std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/README.md");
    return collapsed(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  for (const auto& declared : declared_exports(header)) {
    if (declared.name == where) return collapsed(declared.comment);
  }
  return "";
}

TEST_F(HeaderStatements, EachStatementIsWhatTheLibraryAnswers) {
  const auto rows = statements();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Statement& row = rows[i];
    SCOPED_TRACE((row.where.empty() ? "the opening comment" : row.where) + ": " + row.says.front());
    const std::string text = stated_in(row.where);
    // A row whose words are gone from the text fails here but is still played, so both its wording
    // and its answer get reported.
    for (const auto& words : row.says) EXPECT_NE(text.find(words), std::string::npos) << "no longer says: " << words;
    // Each row gets a folder under the fixture's temporary directory. Model stores belong to a
    // folder, so rows sharing one would share stores.
    row_dir_ = dir_ / ("statement-" + std::to_string(i));
    std::filesystem::create_directories(row_dir_);
    const std::string answered = row.play();
    EXPECT_TRUE(answer_matches(row.answer, answered))
        << "states: " << row.answer << "\nthe library answered: " << answered;
    // Every handle the play kept is closed before the next row, so none carries an open file or
    // store into it.
    for (NorvaneHandle* h : handles_) norvane_close(h);
    handles_.clear();
  }
}

// A code the header names is one a host branches on: some statement checks it.
TEST_F(HeaderStatements, EveryCodeTheHeaderNamesIsChecked) {
  std::set<std::string> checked;
  // Only the rows' `says` are searched, not their answers: a code counts as checked when a played
  // sentence names it.
  for (const auto& row : statements()) {
    for (const auto& words : row.says) checked.merge(codes_in(words));
  }
  // Every code anywhere in the header's text, comments and declarations alike, must be named by
  // some row.
  for (const auto& code : codes_in(public_header_text())) {
    EXPECT_TRUE(checked.contains(code)) << code << " is named by the header and checked by no statement";
  }
}

// The version macros come with norvane_db.h itself (the build reads its numbers from
// there), the integer version usable in #if, and they name the library that is loaded.
#if !defined(NORVANE_VERSION_NUMBER) || NORVANE_VERSION_NUMBER < 1000000
#error "norvane_db.h defines no integer version usable in #if"
#endif

TEST(HeaderVersion, TheMacrosNameTheLoadedLibrary) {
  unsigned major = 0, minor = 0, patch = 0;
  // norvane_version must begin with three dotted numbers; sscanf returns how many it read.
  ASSERT_EQ(std::sscanf(norvane_version(), "%u.%u.%u", &major, &minor, &patch), 3) << norvane_version();
  EXPECT_STREQ(norvane_version(), NORVANE_VERSION_STRING);
  EXPECT_EQ(major, NORVANE_VERSION_MAJOR);
  EXPECT_EQ(minor, NORVANE_VERSION_MINOR);
  EXPECT_EQ(patch, NORVANE_VERSION_PATCH);
  // Worked: version 2.3.4 gives 2,003,004. The #error above requires at least 1,000,000, that is,
  // a major version of 1 or more.
  EXPECT_EQ(NORVANE_VERSION_NUMBER, major * 1000000 + minor * 1000 + patch);
}

}  // namespace
