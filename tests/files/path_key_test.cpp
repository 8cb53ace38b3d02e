/*
 * Pins down which strings path_key turns into a key, which it answers with nullopt, and which
 * strings is_doc_path takes as document paths. The accepted rows come back unchanged except for
 * trailing separators.
 */
#include "files/path_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using vt::files::path_key;

TEST(PathKey, LinuxRules) {
  // ".." is refused as a whole component, so "/x/.." fails while "/x/..a" passes. The rows with a
  // NUL byte give an explicit length, because a plain literal would end at the NUL.
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/x/plans", "/x/plans"},
      {"/X/Plans/A.dwg", "/X/Plans/A.dwg"},  // case kept
      {"/x/plans/", "/x/plans"},
      {"/x/plans///", "/x/plans"},
      {"/x//plans", "/x//plans"},  // doubled separators stay
      {"/x/./a", "/x/./a"},        // "." components stay
      {"/x/.", "/x/."},
      {"/x/a\\b", "/x/a\\b"},  // a backslash is an ordinary character
      {"/x/..\\a", "/x/..\\a"},
      {"/x/..a", "/x/..a"},
      {"/x/a..", "/x/a.."},
      {"/x/\xc3\xa4.dwg", "/x/\xc3\xa4.dwg"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"x/plans", std::nullopt},
      {"./x", std::nullopt},
      {"\\x\\plans", std::nullopt},
      {"C:\\plans", std::nullopt},
      {"C:/plans", std::nullopt},
      {"/x/../a", std::nullopt},
      {"/x/..", std::nullopt},
      {"/x/../", std::nullopt},
      {"/..", std::nullopt},
      {"/x/\xff.dwg", std::nullopt},
      {"/x/\xc3", std::nullopt},
      {std::string("/x/a\0b", 6), std::nullopt},
      {std::string("/x/\0", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.path), c.want) << "path: " << c.path;
}

// The slash belongs to the prefix, so "vt-doc:3F" is refused.
TEST(PathKey, DocPrefixIsExactAndCaseSensitive) {
  EXPECT_TRUE(vt::files::is_doc_path("vt-doc:/3F/a"));
  EXPECT_TRUE(vt::files::is_doc_path("vt-doc:/"));
  EXPECT_FALSE(vt::files::is_doc_path("VT-DOC:/3F/a"));
  EXPECT_FALSE(vt::files::is_doc_path("vt-doc:3F"));
  EXPECT_FALSE(vt::files::is_doc_path("/vt-doc:/3F"));
}
