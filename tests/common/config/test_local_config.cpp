/*
 * Checks the JSON settings file class: the exact text it saves, the path a save falls back to, and
 * that a failed load changes nothing. Loading and saving return only a bool and put the reason in
 * the log, so the fixture attaches a capture to the config logger and the tests read the messages
 * from it. Two smaller tests cover the config registry shared by execution contexts and the
 * resolving of paths against a root folder.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "common/config/local_config.hpp"
#include "common/core/abstract_execution_context.hpp"
#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/path_helper.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zepra::common {
namespace {

using CaptureHandler = test::RenderedLogCapture;

// A settings file whose data the test can set and read.
class TestConfig : public LocalJSONConfig {
 public:
  using AbstractConfig::data;
  using AbstractConfig::set_data;
};

// GoogleTest builds a new fixture for each test, so the folder and the captured messages start out
// empty.
class LocalJSONConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { log::get_logger(CONFIG_LOGGER_NAME).add_handler(messages_); }
  // The logger lives on after the test; a handler left on it would go on collecting the messages
  // of later tests.
  void TearDown() override { log::get_logger(CONFIG_LOGGER_NAME).remove_handler(messages_); }
  std::vector<std::string> messages() const { return messages_->lines(); }

  test::TempDir dir_;
  std::shared_ptr<CaptureHandler> messages_ = std::make_shared<CaptureHandler>();
};

// The layout is an indent of four spaces, no line break at the end, and empty arrays and objects
// kept on one line.
TEST_F(LocalJSONConfigTest, SavesInTheFixedLayout) {
  TestConfig config;
  config.set_data(Json::parse(R"({"a": {"n": 1}, "b": []})"));
  ASSERT_TRUE(config.save_data(dir_ / "six.json"));
  // Saved with the system's line breaks, as a text stream writes them.
  EXPECT_EQ(
      test::read_file(dir_ / "six.json"),
      test::native_line_breaks("{\n    \"a\": {\n        \"n\": 1\n    },\n    \"b\": []\n}"));

  // Keys keep the order of the input, z before a, and text outside ASCII is written as it is, not
  // as escapes.
  config.set_data(Json::parse(R"({"z": "한글 ✓", "a": {}, "list": [1, "x"], "f": 1.5})"));
  ASSERT_TRUE(config.save_data(dir_ / "more.json"));
  EXPECT_EQ(test::read_file(dir_ / "more.json"),
            test::native_line_breaks(
                "{\n    \"z\": \"한글 ✓\",\n    \"a\": {},\n    \"list\": [\n        1,\n"
                "        \"x\"\n    ],\n    \"f\": 1.5\n}"));
}

TEST_F(LocalJSONConfigTest, SaveWithoutAPathUsesTheLastLoadedOne) {
  TestConfig config;
  // Nothing has been loaded yet, so there is no path to fall back to.
  EXPECT_FALSE(config.save_data());
  EXPECT_EQ(messages(), (std::vector<std::string>{"No path to save data."}));

  const auto a = dir_.write("a.json", R"({"k": 1})");
  const auto b = dir_ / "b.json";
  ASSERT_TRUE(config.load_data(a));
  config.set_data(Json::parse(R"({"k": 2})"));
  // An explicit path serves this one save and is not remembered: b.json gets k = 2, a.json keeps k
  // = 1, and the next save without a path goes to a.json.
  ASSERT_TRUE(config.save_data(b));
  EXPECT_EQ(test::read_file(b), test::native_line_breaks("{\n    \"k\": 2\n}"));
  EXPECT_EQ(test::read_file(a), R"({"k": 1})");
  ASSERT_TRUE(config.save_data());
  EXPECT_EQ(test::read_file(a), test::native_line_breaks("{\n    \"k\": 2\n}"));
  EXPECT_EQ(config.last_loaded_path(), a);
}

TEST_F(LocalJSONConfigTest, LoadsAnyDocumentAndKeepsDataOnFailures) {
  TestConfig config;
  // The top level may be an array as well as an object, and the CR LF inside it counts as plain
  // whitespace.
  ASSERT_TRUE(config.load_data(dir_.write("array.json", "[1, 2,\r\n 3]")));
  EXPECT_EQ(*config.data(), Json::parse("[1, 2, 3]"));
  const auto loaded = config.last_loaded_path();

  struct Case {
    const char* name;
    std::filesystem::path path;
    // Only the start of the message is compared, so the detail after it may differ between
    // systems.
    std::string message_start;
  };
  // The first and last cases fail while the file is read and decoded, so their messages name the
  // path; the two between fail in parsing.
  const Case cases[] = {
      {"missing file", dir_ / "missing.json",
       "Failed to load data from '" + (dir_ / "missing.json").string() + "': FileNotFoundError: "},
      {"byte-order mark", dir_.write("bom.json", "\xEF\xBB\xBF{\"k\": 1}"),
       "Failed to parse JSON data: ValueError: Unexpected UTF-8 BOM"},
      {"invalid JSON", dir_.write("bad.json", "{\"k\": "),
       "Failed to parse JSON data: JSONError: "},
      {"invalid UTF-8", dir_.write("latin1.json", "{\"k\": \"caf\xE9\"}"),
       "Failed to load data from '" + (dir_ / "latin1.json").string() + "': UnicodeDecodeError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up over the cases, so each one is measured against the count before it and
    // must add exactly one.
    const std::size_t before = messages().size();
    EXPECT_FALSE(config.load_data(c.path));
    EXPECT_EQ(*config.data(), Json::parse("[1, 2, 3]"));
    EXPECT_EQ(config.last_loaded_path(), loaded);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().starts_with(c.message_start)) << lines.back();
  }
}

TEST_F(LocalJSONConfigTest, SaveFailuresAreReported) {
  TestConfig config;
  config.set_data(Json::parse(R"({"k": 1})"));
  // Saving does not create missing parent folders, so this path cannot be opened.
  const auto target = dir_ / "no-such-dir" / "x.json";
  EXPECT_FALSE(config.save_data(target));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(
      messages()[0].starts_with("Failed to save data to '" + target.string() + "': OSError: "))
      << messages()[0];

  // The byte 0xFF never occurs in UTF-8, so the value can be held but not serialized. The folder
  // exists this time, which leaves the encoding as the cause.
  config.set_data(Json(std::string("\xFF")));
  EXPECT_FALSE(config.save_data(dir_ / "x.json"));
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_TRUE(messages()[1].starts_with("Failed to save JSON data: JSONError: ")) << messages()[1];
}

class TestContext : public AbstractExecutionContext {
 public:
  using AbstractExecutionContext::_set_config;
};

// The registry belongs to the base class, not to an object: what is set through TestContext is
// found through AbstractExecutionContext. An unknown key gives null, and a second config under the
// same key replaces the first.
TEST(AbstractExecutionContextTest, RegistryIsSharedAndReplacesByKey) {
  EXPECT_EQ(AbstractExecutionContext::get_config("never-registered"), nullptr);
  auto first = std::make_shared<TestConfig>();
  auto second = std::make_shared<TestConfig>();
  TestContext::_set_config("test-key", first);
  EXPECT_EQ(AbstractExecutionContext::get_config("test-key"), first);
  TestContext::_set_config("test-key", second);
  EXPECT_EQ(TestContext::get_config("test-key"), second);
  EXPECT_EQ(AbstractExecutionContext::get_config_as<TestConfig>("test-key"), second);
  EXPECT_EQ(AbstractExecutionContext::get_config_as<LocalJSONConfig>("never-registered"), nullptr);
}

TEST(PathHelperTest, GetAbsolutePathWithRoot) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  // The temporary folder may itself lie behind a symbolic link, so the expected paths start from
  // its resolved form.
  const auto root = std::filesystem::weakly_canonical(dir.path());
#if !defined(_WIN32)  // Wine makes no symbolic links.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // The link in the root is followed although the last part, log, does not exist.
  EXPECT_EQ(get_absolute_path_with_root(std::filesystem::path("log"), dir / "link"),
            root / "real" / "log");
#endif
  EXPECT_EQ(get_absolute_path_with_root(Json("a/../b/./c"), dir.path()), root / "b" / "c");
#if defined(_WIN32)
  // "/abs/x" names a folder of the root's drive there.
  const std::string absolute = "C:/abs/x";
  EXPECT_EQ(get_absolute_path_with_root(Json("/abs/x"), "C:/root"),
            std::filesystem::path(absolute));
#else
  const std::string absolute = "/abs/x";
#endif
  // An absolute path is returned as it is and the root is ignored.
  EXPECT_EQ(get_absolute_path_with_root(Json(absolute), dir.path()),
            std::filesystem::path(absolute));
  try {
    get_absolute_path_with_root(Json(5), dir.path());
    // FAIL throws nothing, so the catch below cannot mistake it for the expected TypeError.
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Invalid path type: str or Path is expected but int is given.");
  }
}

}  // namespace
}  // namespace zepra::common
