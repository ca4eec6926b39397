#include "cli/suggestions.h"

#include <gtest/gtest.h>

namespace norvane::cli {
namespace {

TEST(SuggestionsTest, NearestCommandOrNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"selct", "SELECT \u2014 SELECT * FROM <table>"},
      {"ALTER", "ALTER \u2014 ALTER TABLE <name> ADD COLUMN ..."},
      {"Desk", "DESC \u2014 DESC <table>"},
      {"usr", "USE \u2014 USE <database>"},
      {"quiet", "QUIT \u2014 QUIT (quit shell)"},
      {"exits", "EXIT \u2014 EXIT (quit shell)"},
      {"clr", "CLEAR \u2014 CLEAR (clear screen)"},
      {"sho", "SHOW \u2014 SHOW DATABASES / SHOW TABLES / SHOW CONSTRAINTS <table>"},
      {"QXIT", "EXIT \u2014 EXIT (quit shell)"},  // tie with QUIT: the earlier entry wins
      {"\xC3\x9CSE", "USE \u2014 USE <database>"},    // ÜSE: one character away
      {"serch", "SEARCH \u2014 SEARCH <table> CONTAINS <text>"},
      {"xyz", nullptr},
      {"frobnicate", nullptr},
      {"uxx", nullptr},  // two edits from USE: more than half of its three letters
      {"", nullptr},
  };
  for (const auto& [word, hint] : cases) {
    SCOPED_TRACE(word);
    const auto suggestion = suggest_command(word);
    if (hint == nullptr) {
      EXPECT_FALSE(suggestion.has_value()) << *suggestion;
    } else {
      EXPECT_EQ(suggestion, std::optional<std::string>(hint));
    }
  }
}

}  // namespace
}  // namespace norvane::cli
