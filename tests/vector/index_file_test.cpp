/*
 * Checks the text forms of an HnswIndex file and of the collection list file. index_file_json
 * writes an index and its metadata JSON as compact JSON in a fixed field order. parse_index_file
 * reads that text back into an index plus metadata, so writing the parsed contents again gives the
 * input bytes. The reader also takes an array form without member names and ignores members it
 * does not know. Malformed text yields an error whose message names the part that failed. The
 * collection list has a compact array form for listing and an indented object form for its file,
 * which parse_collection_list_file reads back.
 */
#include "vector/hnsw_index_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector/vector_collection.h"

namespace norvane::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An index built from only a metric and a dim shows the defaults: m 16, ef_construction 200,
// ef_search 50, max_layer 0, a null entry point, and empty nodes, layers and metadata. The metric
// text keeps its case.
TEST(IndexFile, AnEmptyIndexIsWrittenCompactInFieldOrder) {
  EXPECT_EQ(index_file_json(HnswIndex("Cosine", 3), "{}"),
            R"({"metric":"Cosine","dim":3,"m":16,"ef_construction":200,"ef_search":50,"max_layer":0,)"
            R"("entry_point":null,"nodes":{},"layers":[],"metadata":{}})");
}

// Two nodes, a neighbour id without a node, a float that needs its shortest form, and
// metadata: reading and writing it again gives the same text.
constexpr std::string_view kFile =
    R"({"metric":"l2","dim":2,"m":4,"ef_construction":8,"ef_search":5,"max_layer":1,"entry_point":"a",)"
    R"("nodes":{"a":{"id":"a","vector":[0.1,1e-7],"connections":[["b","ghost"],[]]},)"
    R"("b":{"id":"b","vector":[30.0,-2.5],"connections":[["a"]]}},"layers":[["a","b"],["a"]],)"
    R"("metadata":{"a":{"k":[1,2]}}})";

TEST(IndexFile, RoundTripsItsOwnText) {
  auto contents = parse_index_file(kFile);
  ASSERT_TRUE(contents.has_value()) << contents.error();
  const HnswIndex& index = contents->index;
  EXPECT_EQ(index.m(), 4u);
  EXPECT_EQ(index.entry_point(), "a");
  EXPECT_THAT(*index.vector_of("a"), ElementsAre(0.1f, 1e-7f));
  // ghost appears only as a neighbour id, so it has no vector and does not count towards size().
  EXPECT_FALSE(index.vector_of("ghost").has_value());
  EXPECT_EQ(index.size(), 2u);
  // The dangling ghost neighbour and the empty second connection list of a both survive the round
  // trip, byte for byte.
  EXPECT_EQ(index_file_json(index, metadata_json(contents->metadata)), kFile);
  // The neighbour without a node is skipped by searches.
  const auto hits = index.search(std::vector<float>{30, -2.5f}, 5);
  // Only two hits come back though k is 5, because there are only two real nodes; b equals the
  // query exactly, so it ranks first.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "b");
}

TEST(IndexFile, ReadsTheArrayFormAndSkipsUnknownMembers) {
  // The array form gives the fields by position: metric, dim, m, ef_construction, ef_search,
  // max_layer, entry_point, nodes and layers. Each node is itself an array of id, vector and
  // connections, and metadata may be left out.
  auto contents = parse_index_file(
      R"(["dot",1,16,200,50,0,"x",{"x":["x",[2],[[]]]},[["x"]]])");
  ASSERT_TRUE(contents.has_value()) << contents.error();
  EXPECT_THAT(*contents->index.vector_of("x"), ElementsAre(2.0f));
  // The unknown member future is ignored and the missing metadata is accepted; dim 0 with no nodes
  // is also valid.
  EXPECT_TRUE(parse_index_file(
                  R"({"future":1,"metric":"dot","dim":0,"m":1,"ef_construction":1,"ef_search":1,"max_layer":0,)"
                  R"("entry_point":null,"nodes":{},"layers":[]})")
                  .has_value());
}

TEST(IndexFile, RefusesMalformedFiles) {
  const std::string head = R"({"metric":"l2","dim":2,"m":16,"ef_construction":200,"ef_search":50,"max_layer":0,)";
  struct Case {
    std::string text;
    std::string_view error_part;
  };
  // Each case pairs bad text with a substring the error must contain, and an empty part only
  // requires that parsing fails. 1e39 is beyond float range, so it counts as not finite. Trailing
  // text after a complete object is refused too.
  const Case cases[] = {
      {"", ""},
      {"[]", "missing field"},
      {head + R"("entry_point":null,"nodes":{}})", "layers"},
      {head + R"("entry_point":null,"nodes":{"a":{"id":"a","vector":[1],"connections":[[]]}},"layers":[]})",
       "vector dim 1 != index dim 2"},
      {head + R"("entry_point":null,"nodes":{"a":{"id":"a","vector":[1,null],"connections":[[]]}},"layers":[]})",
       "numbers"},
      {head + R"("entry_point":null,"nodes":{"a":{"id":"a","vector":[1,1e39],"connections":[[]]}},"layers":[]})",
       "finite"},
      {head + R"("entry_point":null,"nodes":{"a":{"id":"a","vector":[1,2],"connections":[[3]]}},"layers":[]})",
       "texts"},
      {head + R"("entry_point":7,"nodes":{},"layers":[]})", "entry_point"},
      {head + R"("entry_point":null,"nodes":[],"layers":[]})", "nodes"},
      {head + R"("entry_point":null,"nodes":{},"layers":[],"metadata":[]})", "metadata"},
      {R"({"metric":"l2","dim":-2,"m":16,"ef_construction":200,"ef_search":50,"max_layer":0,)"
       R"("entry_point":null,"nodes":{},"layers":[]})",
       "dim"},
      {R"({"metric":"l2","dim":2,"m":16,"ef_construction":200,"ef_search":50,"max_layer":1000000000000,)"
       R"("entry_point":null,"nodes":{},"layers":[[]]})",
       "max_layer"},
      {head + R"("entry_point":null,"nodes":{},"layers":[]} x)", ""},
  };
  for (const auto& c : cases) {
    const auto result = parse_index_file(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_THAT(result.error(), HasSubstr(std::string(c.error_part))) << c.text;
  }
}

// serialize_list_json writes name, dim, metric and count in that order as a compact array.
// collection_list_file_json writes an object keyed by name with two-space indents, and {} when
// there is nothing to write.
TEST(CollectionList, ListJsonAndFileText) {
  EXPECT_EQ(VectorCollection::serialize_list_json({}), "[]");
  EXPECT_EQ(VectorCollection::serialize_list_json({{"docs", 3, "L2", 7}, {"b", 0, "dot", 0}}),
            R"([{"name":"docs","dim":3,"metric":"L2","count":7},{"name":"b","dim":0,"metric":"dot","count":0}])");
  EXPECT_EQ(collection_list_file_json({}), "{}");
  CollectionMap one;
  one.emplace("docs", VectorCollection{"docs", 3, "cosine", 0});
  EXPECT_EQ(collection_list_file_json(one),
            "{\n  \"docs\": {\n    \"name\": \"docs\",\n    \"dim\": 3,\n    \"metric\": \"cosine\",\n"
            "    \"count\": 0\n  }\n}");
}

TEST(CollectionList, ReadsEitherFormAndRefusesBadEntries) {
  // Entries may be objects with members in any order and extra members ignored, or arrays of name,
  // dim, metric and count. The stored name comes from the entry, not from the key, as a holding
  // other shows.
  auto list = parse_collection_list_file(
      R"({"a":{"count":2,"metric":"dot","name":"other","dim":4,"x":1},"b":["b",1,"l2",0]})");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->at("a").name, "other");
  EXPECT_EQ(list->at("a").count, 2u);
  EXPECT_EQ(list->at("b").metric, "l2");
  // Refused cases are a top-level array, a missing count, a fractional or negative dim, a name
  // that is not text, and content after the object.
  const char* bad[] = {
      "[]",
      R"({"a":{"name":"a","dim":1,"metric":"l2"}})",
      R"({"a":{"name":"a","dim":1.5,"metric":"l2","count":0}})",
      R"({"a":{"name":"a","dim":-1,"metric":"l2","count":0}})",
      R"({"a":{"name":1,"dim":1,"metric":"l2","count":0}})",
      R"({} {})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_collection_list_file(text).has_value()) << text;
}

}  // namespace
}  // namespace norvane::vector
