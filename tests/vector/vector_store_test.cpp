/*
 * Exercises VectorStore on a fresh temporary directory: creating, listing and dropping indexes,
 * inserting and searching vectors, and reopening the directory to see what was saved. The store
 * keeps a list file, _vector_collections.json, and one _vector_<name>.json per index, which
 * appears only once a vector is inserted. Tests make saves fail by putting a non-empty directory
 * where a file goes, then check that the call fails and memory stays as it was. They also check
 * that unreadable files are kept aside under a .corrupt- name before being replaced, and that
 * searches run while another thread inserts.
 */
#include "vector/vector_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "storage/compression/compressor.h"
#include "util/atomic_file.h"

namespace norvane::vector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vector_store_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The store works in the _vector subdirectory, which SetUp itself does not create.
    dir_ = root_ / "_vector";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every store in these tests goes through load() here, so a second open() reads back what
  // earlier stores saved.
  std::unique_ptr<VectorStore> open() {
    auto store = std::make_unique<VectorStore>(dir_);
    store->load();
    return store;
  }
  std::string read(const std::string& file) { return *util::read_whole_file((dir_ / file).string()); }
  void write(const std::string& file, std::string_view text) {
    ASSERT_TRUE(util::write_file_atomic((dir_ / file).string(), text).has_value());
  }
  // Used to find files kept aside, whose suffix is not known in advance.
  std::vector<std::string> files_starting_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
  // A non-empty directory where a file should go makes the atomic rename fail.
  void block(const std::string& file) {
    // Any current file is removed first so that the directory can take its path.
    fs::remove(dir_ / file);
    fs::create_directories(dir_ / file / "blocker");
  }
  // remove_all deletes the old file along with the directory, so tests write that file back
  // themselves.
  void unblock(const std::string& file) { fs::remove_all(dir_ / file); }

  static std::vector<std::string> ids(const std::vector<VectorHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(VectorStoreTest, CreateListAndDropWriteTheListFile) {
  auto store = open();
  ASSERT_TRUE(store->create_index("docs", 3, "cosine").has_value());
  EXPECT_EQ(VectorCollection::serialize_list_json(store->list_indexes()),
            R"([{"name":"docs","dim":3,"metric":"cosine","count":0}])");
  // The file form is indented, unlike the compact list result.
  EXPECT_EQ(read("_vector_collections.json"),
            "{\n  \"docs\": {\n    \"name\": \"docs\",\n    \"dim\": 3,\n    \"metric\": \"cosine\",\n"
            "    \"count\": 0\n  }\n}");
  EXPECT_FALSE(fs::exists(dir_ / "_vector_docs.json"));  // nothing inserted yet

  // An existing name is accepted and left as it was.
  ASSERT_TRUE(store->create_index("docs", 9, "dot").has_value());
  // dim stays 3 rather than taking the 9 of the second call.
  EXPECT_EQ(store->list_indexes()[0].dim, 3u);

  // drop_index yields true when it removed a name and false when there was none, and the list file
  // is rewritten as {}.
  EXPECT_EQ(store->drop_index("docs"), true);
  EXPECT_EQ(store->drop_index("docs"), false);
  EXPECT_EQ(read("_vector_collections.json"), "{}");
  EXPECT_EQ(VectorCollection::serialize_list_json(store->list_indexes()), "[]");
}

TEST_F(VectorStoreTest, MetricWordsAreCheckedAndKeptAsGiven) {
  auto store = open();
  // Empty, unknown and space-padded words are refused, so the check does not trim.
  for (std::string_view word : {"", "manhattan", " cosine"}) {
    const auto result = store->create_index("i", 2, word);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Unknown metric '" + std::string(word) + "'. Use: cosine, euclidean, dot");
  }
  EXPECT_TRUE(store->list_indexes().empty());
  // The word is stored exactly as given, so the listed metric reads L2.
  ASSERT_TRUE(store->create_index("i", 2, "L2").has_value());
  EXPECT_EQ(store->list_indexes()[0].metric, "L2");
}

TEST_F(VectorStoreTest, NamesThatCannotBeFileNamesAreRefusedEverywhere) {
  auto store = open();
  const std::vector<float> v{1, 2};
  // Names with path separators, dot entries or control characters are refused by every call.
  for (std::string_view name : {"a/b", "..", ".", "a\\b", "tab\there", "../../etc"}) {
    const auto create = store->create_index(name, 2, "cosine");
    ASSERT_FALSE(create.has_value());
    EXPECT_THAT(create.error(), StartsWith("Invalid vector index name"));
    // For such a name drop_index returns an error, not the false it gives for a valid name that is
    // absent.
    EXPECT_FALSE(store->drop_index(name).has_value());
    EXPECT_FALSE(store->insert_vector(name, "x", v, std::nullopt).has_value());
    EXPECT_FALSE(store->search(name, v, std::nullopt, 1).has_value());
  }
  // Nothing named after the list file exists in the directory afterwards.
  EXPECT_EQ(files_starting_with("_vector_collections"), std::vector<std::string>{});
}

TEST_F(VectorStoreTest, ErrorTextsOfInsertAndSearch) {
  auto store = open();
  ASSERT_TRUE(store->create_index("docs", 3, "cosine").has_value());
  struct Case {
    std::string name;
    std::vector<float> vector;
    std::string insert_error;
    std::string search_error;
  };
  // Insert and search share the dimension and finiteness checks and their texts; only the
  // not-found message differs, with insert adding a hint. The component number in the message is
  // zero-based.
  const Case cases[] = {
      {"nope", {1, 2, 3}, "Vector index 'nope' not found. Use CREATE VECTOR INDEX first.",
       "Vector index 'nope' not found"},
      {"docs", {1, 2}, "Vector dim 2 != index dim 3", "Vector dim 2 != index dim 3"},
      {"docs", {1, 2, 3, 4}, "Vector dim 4 != index dim 3", "Vector dim 4 != index dim 3"},
      {"docs", {1, NAN, 3}, "Vector component 1 is not a finite number", "Vector component 1 is not a finite number"},
      {"docs", {INFINITY, 2, 3}, "Vector component 0 is not a finite number",
       "Vector component 0 is not a finite number"},
  };
  for (const auto& c : cases) {
    const auto inserted = store->insert_vector(c.name, "id", c.vector, nlohmann::json{{"a", 1}});
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error(), c.insert_error);
    const auto found = store->search(c.name, c.vector, std::nullopt, 5);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.search_error);
  }
  // The refused inserts leave the count at 0 and write no index file. An index with no vectors
  // searches to an empty result, not an error.
  EXPECT_EQ(store->list_indexes()[0].count, 0u);
  EXPECT_FALSE(fs::exists(dir_ / "_vector_docs.json"));
  EXPECT_TRUE(store->search("docs", std::vector<float>{1, 2, 3}, std::nullopt, 5)->empty());
}

TEST_F(VectorStoreTest, SearchOrdersNearestFirstAndCanOverrideTheMetric) {
  auto store = open();
  ASSERT_TRUE(store->create_index("pts", 2, "euclidean").has_value());
  ASSERT_TRUE(store->insert_vector("pts", "near", std::vector<float>{1, 0}, std::nullopt).has_value());
  ASSERT_TRUE(store->insert_vector("pts", "far", std::vector<float>{10, 0}, std::nullopt).has_value());
  ASSERT_TRUE(store->insert_vector("pts", "mid", std::vector<float>{0, 3}, std::nullopt).has_value());
  const std::vector<float> query{0, 0};

  struct Case {
    std::optional<std::string_view> metric;
    std::vector<std::string> order;
    std::vector<float> scores;
  };
  // Euclidean scores are plain distances, lowest first. An unknown override word is ignored rather
  // than refused, and an override matches regardless of case.
  const Case cases[] = {
      {std::nullopt, {"near", "mid", "far"}, {1, 3, 10}},
      {"nonsense", {"near", "mid", "far"}, {1, 3, 10}},     // no override
      {"EUCLIDEAN", {"near", "mid", "far"}, {1, 3, 10}},    // own metric, re-scored
  };
  for (const auto& c : cases) {
    const auto hits = store->search("pts", query, c.metric, 3);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ(ids(*hits), c.order);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*hits)[i].score, c.scores[i]);
  }
  // With inner_product the score is the negated dot product, so larger products rank first.
  // (1,1)·(10,0)=10 gives far -10, ahead of mid's 3 and near's 1.
  const auto dot = store->search("pts", std::vector<float>{1, 1}, "inner_product", 2);
  EXPECT_THAT(ids(*dot), ElementsAre("far", "mid"));
  EXPECT_EQ((*dot)[0].score, -10.0f);
  // mid (0,3) points the same way as the query (0,1) and scores 0, so lower is nearer for cosine
  // too.
  const auto cosine = store->search("pts", std::vector<float>{0, 1}, "cosine", 1);
  EXPECT_THAT(ids(*cosine), ElementsAre("mid"));
  EXPECT_EQ((*cosine)[0].score, 0.0f);
  // A k of 0 gives an empty list, with or without an override.
  EXPECT_TRUE(store->search("pts", query, std::nullopt, 0)->empty());
  EXPECT_TRUE(store->search("pts", query, "dot", 0)->empty());
}

TEST_F(VectorStoreTest, ReinsertingAnIdKeepsOneVectorCountsTwiceAndKeepsMetadataWhenNoneIsGiven) {
  auto store = open();
  ASSERT_TRUE(store->create_index("docs", 2, "l2").has_value());
  ASSERT_TRUE(store->insert_vector("docs", "a", std::vector<float>{1, 1}, nlohmann::json{{"v", 1}}).has_value());
  // Inserting id a again replaces its vector, and without metadata the old metadata stays.
  ASSERT_TRUE(store->insert_vector("docs", "a", std::vector<float>{5, 5}, std::nullopt).has_value());
  auto hits = store->search("docs", std::vector<float>{5, 5}, std::nullopt, 10);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].score, 0.0f);
  EXPECT_EQ((*hits)[0].metadata, (nlohmann::json{{"v", 1}}));
  // The count grows by one per insert, so it reads 2 while only one vector is held.
  EXPECT_EQ(store->list_indexes()[0].count, 2u);
  // An explicit JSON null, unlike std::nullopt, replaces the metadata.
  ASSERT_TRUE(store->insert_vector("docs", "a", std::vector<float>{5, 5}, nlohmann::json(nullptr)).has_value());
  hits = store->search("docs", std::vector<float>{5, 5}, std::nullopt, 10);
  EXPECT_EQ((*hits)[0].metadata, nlohmann::json(nullptr));
}

TEST_F(VectorStoreTest, EverythingComesBackAfterReopeningMetadataAndCountIncluded) {
  {
    auto store = open();
    // The metric Cosine keeps its capital after reopening.
    ASSERT_TRUE(store->create_index("docs", 2, "Cosine").has_value());
    ASSERT_TRUE(store->create_index("empty", 4, "dot").has_value());
    ASSERT_TRUE(store->insert_vector("docs", "a", std::vector<float>{1, 0}, nlohmann::json{{"title", "A"}}).has_value());
    ASSERT_TRUE(store->insert_vector("docs", "b", std::vector<float>{0, 1}, std::nullopt).has_value());
    ASSERT_TRUE(store->insert_vector("docs", "c", std::vector<float>{0.1f, 1}, nlohmann::json::array({1, 2.5})).has_value());
  }
  auto store = open();
  EXPECT_EQ(VectorCollection::serialize_list_json(store->list_indexes()),
            R"([{"name":"docs","dim":2,"metric":"Cosine","count":3},{"name":"empty","dim":4,"metric":"dot","count":0}])");
  const auto hits = store->search("docs", std::vector<float>{1, 0.05f}, std::nullopt, 3);
  ASSERT_TRUE(hits.has_value());
  // The query (1,0.05) is closest in direction to a, then to c at (0.1,1), then to b.
  EXPECT_THAT(ids(*hits), ElementsAre("a", "c", "b"));
  EXPECT_EQ((*hits)[0].metadata, (nlohmann::json{{"title", "A"}}));
  EXPECT_EQ((*hits)[1].metadata, nlohmann::json::array({1, 2.5}));
  // b was inserted without metadata, so its hit carries none rather than a null.
  EXPECT_FALSE((*hits)[2].metadata.has_value());
  // The index that never got a vector comes back empty from its list entry.
  EXPECT_TRUE(store->search("empty", std::vector<float>{1, 2, 3, 4}, std::nullopt, 3)->empty());
  // The reloaded empty index still checks the dim 4 from its list entry.
  EXPECT_FALSE(store->search("empty", std::vector<float>{1, 2}, std::nullopt, 3).has_value());
}

TEST_F(VectorStoreTest, DroppingRemovesTheFileSoANewIndexOfTheNameStartsEmpty) {
  {
    auto store = open();
    ASSERT_TRUE(store->create_index("docs", 2, "l2").has_value());
    ASSERT_TRUE(store->insert_vector("docs", "old", std::vector<float>{1, 1}, nlohmann::json(1)).has_value());
    ASSERT_TRUE(fs::exists(dir_ / "_vector_docs.json"));
    ASSERT_EQ(store->drop_index("docs"), true);
    // Drop deletes the index file, so the new docs of dim 3 cannot pick up the old vector after
    // reopening.
    EXPECT_FALSE(fs::exists(dir_ / "_vector_docs.json"));
    ASSERT_TRUE(store->create_index("docs", 3, "dot").has_value());
  }
  auto store = open();
  EXPECT_TRUE(store->search("docs", std::vector<float>{1, 1, 1}, std::nullopt, 5)->empty());
}

TEST_F(VectorStoreTest, AFailedWriteFailsTheCallAndLeavesTheStoreAsItWas) {
  auto store = open();
  ASSERT_TRUE(store->create_index("docs", 2, "l2").has_value());
  ASSERT_TRUE(store->insert_vector("docs", "a", std::vector<float>{1, 1}, nlohmann::json("first")).has_value());
  const std::string list_before = read("_vector_collections.json");

  // Each file is blocked in turn, and failing to save either the index file or the list file must
  // fail the insert.
  for (const char* blocked : {"_vector_docs.json", "_vector_collections.json"}) {
    // The index file is read before blocking because unblock deletes it along with the directory.
    const std::string file_before = fs::is_regular_file(dir_ / "_vector_docs.json") ? read("_vector_docs.json") : "";
    block(blocked);
    // a would replace an existing vector and b would add one, and both must be taken back.
    for (const char* id : {"a", "b"}) {
      const auto result = store->insert_vector("docs", id, std::vector<float>{9, 9}, nlohmann::json("second"));
      ASSERT_FALSE(result.has_value()) << blocked;
      EXPECT_THAT(result.error(), HasSubstr("Cannot save"));
    }
    const auto hits = store->search("docs", std::vector<float>{9, 9}, std::nullopt, 5);
    // Only the first insert survives. a at (1,1) is sqrt(8*8+8*8)=sqrt(128) from (9,9), and its
    // metadata and the count are unchanged.
    ASSERT_EQ(hits->size(), 1u) << blocked;
    EXPECT_EQ((*hits)[0].id, "a");
    EXPECT_EQ((*hits)[0].score, std::sqrt(128.0f));
    EXPECT_EQ((*hits)[0].metadata, nlohmann::json("first"));
    EXPECT_EQ(store->list_indexes()[0].count, 1u);
    unblock(blocked);
    // Restores the index file that unblock removed.
    if (!file_before.empty()) write("_vector_docs.json", file_before);
  }
  // The list file is written back with its text from before both rounds, since blocking removed
  // it.
  write("_vector_collections.json", list_before);

  // With the list file blocked, create and drop fail too, and the failed drop leaves the index and
  // its file in place.
  block("_vector_collections.json");
  EXPECT_FALSE(store->create_index("other", 2, "l2").has_value());
  EXPECT_FALSE(store->drop_index("docs").has_value());
  EXPECT_EQ(store->list_indexes().size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "_vector_docs.json"));
  unblock("_vector_collections.json");

  // After unblocking, inserts save again and the count reaches 2, which a reopened store confirms.
  ASSERT_TRUE(store->insert_vector("docs", "b", std::vector<float>{9, 9}, std::nullopt).has_value());
  EXPECT_EQ(store->list_indexes()[0].count, 2u);
  auto reopened = open();
  EXPECT_EQ(reopened->list_indexes()[0].count, 2u);
  EXPECT_EQ((*reopened->search("docs", std::vector<float>{9, 9}, std::nullopt, 1))[0].id, "b");
}

TEST_F(VectorStoreTest, FilesThatFailToLoadAreMovedAsideBeforeBeingOverwritten) {
  {
    auto store = open();
    ASSERT_TRUE(store->create_index("docs", 2, "l2").has_value());
  }
  // Overwriting the index file with junk makes the next load find it unreadable.
  write("_vector_docs.json", "not json");
  {
    auto store = open();
    // The index loads as empty rather than failing, and the insert below sets the bad file aside
    // before writing a new one.
    EXPECT_TRUE(store->search("docs", std::vector<float>{1, 1}, std::nullopt, 5)->empty());
    ASSERT_TRUE(store->insert_vector("docs", "a", std::vector<float>{1, 1}, std::nullopt).has_value());
  }
  // Exactly one file is set aside, and it holds the original bytes.
  const auto aside = files_starting_with("_vector_docs.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), "not json");

  // A broken list file leaves the store with no indexes.
  write("_vector_collections.json", "{broken");
  {
    auto store = open();
    EXPECT_TRUE(store->list_indexes().empty());
    // The old index file is not this store's: creating the name moves it aside too.
    ASSERT_TRUE(store->create_index("docs", 2, "l2").has_value());
    EXPECT_TRUE(store->search("docs", std::vector<float>{1, 1}, std::nullopt, 5)->empty());
  }
  const auto list_aside = files_starting_with("_vector_collections.json.corrupt-");
  ASSERT_EQ(list_aside.size(), 1u);
  EXPECT_EQ(read(list_aside[0]), "{broken");
  // Two index files are now set aside: the junk from earlier and the valid file that the new store
  // did not list.
  EXPECT_EQ(files_starting_with("_vector_docs.json.corrupt-").size(), 2u);
}

TEST_F(VectorStoreTest, ListedNamesThatCannotBeFileNamesAreSkippedAtLoad) {
  fs::create_directories(dir_);
  // A listed name that fails the name check, here one leaving the directory, is dropped while the
  // rest load.
  write("_vector_collections.json",
        R"({"../up":{"name":"../up","dim":1,"metric":"l2","count":0},"ok":{"name":"ok","dim":1,"metric":"l2","count":0}})");
  auto store = open();
  EXPECT_EQ(VectorCollection::serialize_list_json(store->list_indexes()),
            R"([{"name":"ok","dim":1,"metric":"l2","count":0}])");
}

TEST_F(VectorStoreTest, GeneratedIdsAreUniqueWithinOneClockTick) {
  auto store = open();
  std::set<std::string> seen;
  // 2000 ids made back to back must all differ, each starting with the index name and _vec_.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = store->generate_vector_id("docs");
    EXPECT_THAT(id, StartsWith("docs_vec_"));
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST_F(VectorStoreTest, GeneratedIdsStayPastThoseTheFilesHoldWhateverTheClockSays) {
  // Ids generated "later" than now, as after the clock was set back.
  const int64_t ahead = 9'000'000'000'000'000'000;
  {
    auto store = open();
    ASSERT_TRUE(store->create_index("docs", 2, "euclidean"));
    ASSERT_TRUE(store->create_index("more", 2, "euclidean"));
    // Some ids have the generated form with numbers far past the current time, and others do not
    // fit the form and are ignored.
    for (const auto& [index, id] : {std::pair{"docs", "docs_vec_" + std::to_string(ahead)},
                                    std::pair{"docs", std::string("docs_vec_x")}, std::pair{"more", std::string("7")},
                                    std::pair{"more", "more_vec_" + std::to_string(ahead + 5)}}) {
      ASSERT_TRUE(store->insert_vector(index, id, std::vector<float>{1, 2}, std::nullopt));
    }
  }
  auto store = open();
  // After reload the next id is one past the largest number seen in any index, ahead+5 from more,
  // giving ahead+6. The number keeps rising for other names, so the next one is ahead+7.
  EXPECT_EQ(store->generate_vector_id("docs"), "docs_vec_" + std::to_string(ahead + 6));
  EXPECT_EQ(store->generate_vector_id("other"), "other_vec_" + std::to_string(ahead + 7));
}

TEST_F(VectorStoreTest, SearchesRunWhileAnotherThreadInserts) {
  auto store = open();
  ASSERT_TRUE(store->create_index("live", 4, "cosine").has_value());
  std::atomic<bool> done{false};
  // The writer reuses 100 ids over 150 inserts, so 50 inserts replace vectors.
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      const float x = static_cast<float>(i);
      EXPECT_TRUE(store->insert_vector("live", std::to_string(i % 100), std::vector<float>{x, 1, -x, 2},
                                       nlohmann::json(i))
                      .has_value());
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Readers stop early once the writer is done, so how many searches overlap the inserts
      // depends on timing.
      for (int n = 0; n < 300 && !done; ++n) {
        const auto hits = store->search("live", std::vector<float>{1, 1, 1, 1}, "l2", 5);
        ASSERT_TRUE(hits.has_value());
        EXPECT_LE(hits->size(), 5u);
        (void)store->list_indexes();
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  // The count tallies every insert, 150, while the index holds one vector per distinct id, 100.
  EXPECT_EQ(store->list_indexes()[0].count, 150u);
  EXPECT_EQ(store->search("live", std::vector<float>{1, 1, 1, 1}, std::nullopt, 1000)->size(), 100u);
}

TEST_F(VectorStoreTest, IndexFilesPassThroughTheCompressorWhenOneIsAttached) {
  auto compressor = std::make_shared<storage::Compressor>();
  {
    VectorStore store(dir_, compressor);
    store.load();
    ASSERT_TRUE(store.create_index("z", 64, "l2").has_value());
    ASSERT_TRUE(store.insert_vector("z", "a", std::vector<float>(64, 0.5f), std::nullopt).has_value());
  }
  // The index file on disk no longer begins with JSON text, yet a new store with the same
  // compressor reads it back.
  EXPECT_EQ(read("_vector_z.json").substr(0, 2), std::string("\x01\x01", 2));
  VectorStore store(dir_, compressor);
  store.load();
  EXPECT_EQ((*store.search("z", std::vector<float>(64, 0.5f), std::nullopt, 1))[0].id, "a");
}

}  // namespace
}  // namespace norvane::vector
