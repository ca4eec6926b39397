// The contents of a handle's four model stores as items, for the crash and fault tests to
// hold against what a workload was told: a key naming each node, edge, vector index,
// vector, series, point, topic and message, and its state as text.
//   node:<id>                         "<type>|<properties>"
//   edge:<id>                         "<type>|<from>|<to>|<properties>"
//   index:<name>, series:<name>, topic:<name>   "1"
//   vec:<index>:<id>                  the vector, as vector_text writes it
//   pt:<series>:<field "v">           the point's field "i" (the life of the series' name)
//   msg:<topic>:<payload "i">:<offset>  the payload (its "i": the life of the topic's name)
// Vectors are read from the index files of the listed indexes, as the store reads them.
#pragma once
#include <map>
#include <span>
#include <string>
#include <vector>

namespace norvane::ffi {
struct DbHandle;
}

namespace norvane::testing {

// Every item of the handle's stores (each store is opened, as a first call would). What
// cannot be read, and a vector index, series or topic that shows more than one life of its
// name (by the "i" of its points and messages, by the "<index>-<life>-" ids given to its
// vectors), are added to `faults`.
std::map<std::string, std::string> read_store_items(ffi::DbHandle& handle, std::vector<std::string>& faults);

// A vector as a literal the C interface takes ("[0.25, 1.0]"), and as read_store_items
// writes it.
std::string vector_text(std::span<const float> vector);

}  // namespace norvane::testing
