/*
 * Loads small JSON settings documents through UploaderLocalJSONConfig and compares the resulting
 * getters with expected values, defaults and resolved paths. The fixture writes each document into
 * a temporary folder and gives the config a root below that folder, so relative paths have a known
 * base. Two further views are checked beside the getters: get_whats_loaded_json(), which shows
 * what was taken from the file, and loaded_keys(), which shows the order in which it was taken.
 * Absent settings must give defaults and stay out of the report, while a path of the wrong type
 * ends the load with an exception.
 */
#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/util/error.hpp"
#include "support/temp_dir.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/log_formats.hpp"

namespace zepra::uploader {
namespace {

using common::Json;

class UploaderLocalJSONConfigTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a config. Each call writes the same file name, so callers can loop over
  // documents with one fixture.
  UploaderLocalJSONConfig load(std::string_view text) {
    UploaderLocalJSONConfig config(root_);
    EXPECT_TRUE(config.load_data(dir_.write("config.json", text)));
    return config;
  }
  // Keeps the object's own iteration order, so comparing the result with a vector checks the order
  // of the keys as well as their presence.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  // Shared by the cases where no file, an unusable document or an empty one was given, since all
  // of these must be indistinguishable through the getters. Default paths have two bases: the log
  // folder and database lie under root_, the updater under SCRIPT_DIRECTORY().
  void expect_defaults(const UploaderLocalJSONConfig& config) {
    EXPECT_EQ(config.log_level(), "INFO");
    EXPECT_EQ(config.log_formats(), DEFAULT_LOG_FORMATS());
    EXPECT_EQ(config.log_to_stdout(), false);
    EXPECT_EQ(config.log_propagate(), false);
    EXPECT_EQ(config.updater_skip_update_uploader(), false);
    EXPECT_EQ(config.updater_skip_update_self(), false);
    EXPECT_EQ(config.updater_cli_mode(), true);
    // Settings without a default are empty rather than null or zero, so a caller can tell that the
    // file did not name them.
    EXPECT_FALSE(config.updater_target_version());
    EXPECT_FALSE(config.updater_theme_type());
    EXPECT_EQ(config.db_pool_size(), 5);
    EXPECT_EQ(config.db_timeout(), 10.0);
    EXPECT_EQ(config.api_max_retry_count(), DEFAULT_API_MAX_RETRY_COUNT);
    EXPECT_FALSE(config.test_manual_error_code());
    EXPECT_EQ(config.log_dir(), root_ / "log");
    EXPECT_EQ(config.updater_path(),
              common::SCRIPT_DIRECTORY() / "ZEPRAUpdater" / "ZEPRAUpdater.exe");
    EXPECT_FALSE(config.updater_config_path());
    EXPECT_FALSE(config.updater_target_path_when_script_mode());
    EXPECT_EQ(config.db_path(), root_ / ".uploaderdata");
    // The sizes are in bytes: 8 MiB is 8388608 and the threshold is twice that, 16777216.
    EXPECT_EQ(config.upload().part_size, 8u * 1024 * 1024);
    EXPECT_EQ(config.upload().multipart_threshold, 16u * 1024 * 1024);
    EXPECT_EQ(config.upload().concurrency, 8);
  }

  // Must stay declared before root_, whose initializer reads dir_.path(); members are initialised
  // in declaration order.
  test::TempDir dir_;
  // The temporary folder is resolved before "root" is appended, so the expected paths do not
  // depend on symbolic links on the way to it.
  std::filesystem::path root_ = std::filesystem::weakly_canonical(dir_.path()) / "root";
};

// The config is checked before any load, after loads of documents with nothing usable, and after a
// load of a file that does not exist. In each state the report is an empty object, not null,
// wherever it is read.
TEST_F(UploaderLocalJSONConfigTest, DefaultsWithoutAFileAndForDocumentsThatSupplyNothing) {
  expect_defaults(UploaderLocalJSONConfig(root_));
  EXPECT_EQ(UploaderLocalJSONConfig(root_).get_whats_loaded_json(), Json::object());
  // The list moves from a wrong top-level type (array, number) over malformed text to valid
  // objects whose settings are null or whose sections are not objects. load() also expects success
  // for each, so a broken document is not reported as a failed load.
  for (const char* text :
       {"[1, 2]", "12", "not json", "{}", R"({"log": null, "db": {"timeout": null}})",
        R"({"log": false, "updater": 0, "db": "text"})"}) {
    SCOPED_TRACE(text);
    const auto config = load(text);
    expect_defaults(config);
    EXPECT_EQ(config.get_whats_loaded_json(), Json::object());
  }
  UploaderLocalJSONConfig missing(root_);
  EXPECT_TRUE(missing.load_data(dir_ / "missing.json"));
  expect_defaults(missing);
}

// Every value here differs from its default, so a getter that read the wrong key would show up.
// Plain values keep the type the file gave them, such as 1 for a switch, while paths are resolved.
TEST_F(UploaderLocalJSONConfigTest, EveryKeyIsReadFromItsPath) {
  const auto config = load(R"({
    "log": {"log_level": "DEBUG", "log_formats": {"ERROR": {}}, "to_stdout": "yes", "propagate": true,
            "log_dir": "logs2"},
    "updater": {"skip_update": {"uploader": true, "self": 1}, "updater_cli_mode": false,
                "target_version": 7, "theme_type": 2, "path": "up/ZEPRAUpdater.exe",
                "config_path": "cfg/../updater.json", "target_path_when_script_mode": "/opt/target"},
    "db": {"pool_size": 2, "timeout": 2.5, "path": "data/db"},
    "api": {"max_retry_count": 9},
    "test": {"manual_error_code": 1903}
  })");
  EXPECT_EQ(config.log_level(), "DEBUG");
  // The formats from the file replace the default set as a whole; a merge would leave further keys
  // beside ERROR.
  EXPECT_EQ(config.log_formats(), Json::parse(R"({"ERROR": {}})"));
  EXPECT_EQ(config.log_to_stdout(), "yes");  // handed on as the file gives it
  EXPECT_EQ(config.log_propagate(), true);
  EXPECT_EQ(config.updater_skip_update_uploader(), true);
  EXPECT_EQ(config.updater_skip_update_self(), 1);
  EXPECT_EQ(config.updater_cli_mode(), false);
  // Comparing with a Json number shows that the version stays a number and is not turned into
  // text.
  EXPECT_EQ(config.updater_target_version(), Json(7));
  EXPECT_EQ(config.updater_theme_type(), Json(2));
  EXPECT_EQ(config.db_pool_size(), 2);
  EXPECT_EQ(config.db_timeout(), 2.5);
  EXPECT_EQ(config.api_max_retry_count(), 9);
  EXPECT_EQ(config.test_manual_error_code(),
            UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_CANNOT_RETRY_REQUEST);
  EXPECT_EQ(config.log_dir(), root_ / "logs2");
  // Relative to the executable's directory, not to the root.
  EXPECT_EQ(config.updater_path(), common::SCRIPT_DIRECTORY() / "up" / "ZEPRAUpdater.exe");
  // The joined path is normalised: root/cfg/../updater.json becomes root/updater.json.
  EXPECT_EQ(config.updater_config_path(), root_ / "updater.json");
#if defined(_WIN32)
  // A path from the root of the settings folder's drive there.
  EXPECT_EQ(config.updater_target_path_when_script_mode(),
            std::filesystem::path(dir_.path().root_name().string() + "/opt/target"));
#else
  // An absolute path is taken as it stands, without the root in front.
  EXPECT_EQ(config.updater_target_path_when_script_mode(), std::filesystem::path("/opt/target"));
#endif
  EXPECT_EQ(config.db_path(), root_ / "data" / "db");

  // No upload section was in the file, so the report has none either, although upload() always has
  // values to give.
  const Json report = config.get_whats_loaded_json();
  EXPECT_EQ(keys(report), (std::vector<std::string>{"log", "updater", "db", "api", "test"}));
  EXPECT_EQ(keys(report["log"]), (std::vector<std::string>{"log_level", "log_formats", "to_stdout",
                                                           "propagate", "log_dir"}));
  // Paths are reported as resolved, so the report shows the full folder and not the "logs2" of the
  // file.
  EXPECT_EQ(report["log"]["log_dir"], (root_ / "logs2").string());
  EXPECT_EQ(report["test"]["manual_error_code"], 1903);
  EXPECT_EQ(report["updater"]["skip_update"], Json::parse(R"({"uploader": true, "self": 1})"));
}

// The document names log_dir before log_level, yet the report turns them round: plain values are
// taken first across all sections, then paths. That is why log.log_dir comes after db.pool_size in
// loaded_keys(), while the nested report still groups it under log.
TEST_F(UploaderLocalJSONConfigTest, ReportListsPlainValuesBeforePaths) {
  const auto config =
      load(R"({"log": {"log_dir": "x", "log_level": "ERROR"}, "db": {"pool_size": 1}})");
  const Json report = config.get_whats_loaded_json();
  EXPECT_EQ(keys(report), (std::vector<std::string>{"log", "db"}));
  EXPECT_EQ(keys(report["log"]), (std::vector<std::string>{"log_level", "log_dir"}));
  EXPECT_EQ(config.loaded_keys(),
            (std::vector<std::string>{"log.log_level", "db.pool_size", "log.log_dir"}));
}

// A number is accepted when it is whole and matches a known result, so 1903.0 counts as 1903. An
// unknown number or a string gives no code.
TEST_F(UploaderLocalJSONConfigTest, TestCodeConversion) {
  struct Case {
    const char* value;
    std::optional<UploaderResult> code;
    // Null here means that the key was in the file but could not be converted; an absent key would
    // be missing from the report altogether.
    Json reported;
  };
  const Case cases[] = {
      {"1903", UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_CANNOT_RETRY_REQUEST, 1903},
      {"1903.0", UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_CANNOT_RETRY_REQUEST, 1903},
      {"12345", std::nullopt, nullptr},
      {"\"1903\"", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is spliced in as raw JSON, so the case with escaped quotes becomes a JSON string
    // and not a number.
    const auto config = load(std::string(R"({"test": {"manual_error_code": )") + c.value + "}}");
    EXPECT_EQ(config.test_manual_error_code(), c.code);
    EXPECT_EQ(config.get_whats_loaded_json(),
              Json({{"test", {{"manual_error_code", c.reported}}}}));
  }
}

// The upload section comes out bounded; anything but a whole number of at
// least 0 keeps the default, and the threshold's lower bound is the part size
// that was read.
TEST_F(UploaderLocalJSONConfigTest, UploadSectionIsBounded) {
  constexpr std::uint64_t KiB = 1024;
  constexpr std::uint64_t MiB = 1024 * KiB;
  // The last three members carry the defaults, so a case that names only sizes and concurrency
  // also checks that timeouts and delta stay untouched.
  struct Case {
    const char* upload;
    std::uint64_t part_size;
    std::uint64_t threshold;
    int concurrency;
    long connect = 10;
    long stall = 60;
    bool delta = true;
  };
  // With part_size 1 and threshold 1, the part size rises to 64 KiB and the threshold then to that
  // same 64 KiB. A part size of 1 TiB (1099511627776) drops to 512 MiB, but the threshold, absent
  // there, stays at its default of 16 MiB: the lower bound applies to a threshold that was read,
  // not to the default. A threshold of 1 TiB stops at 5 GiB.
  const Case cases[] = {
      {R"({"part_size": 1048576, "multipart_threshold": 4194304, "concurrency": 3,
           "connect_timeout_seconds": 5, "stall_timeout_seconds": 120, "delta": false})",
       MiB, 4 * MiB, 3, 5, 120, false},
      {R"({"delta": true})", 8 * MiB, 16 * MiB, 8},
      {R"({"delta": 0})", 8 * MiB, 16 * MiB, 8},  // only false turns it off
      {R"({"delta": "false"})", 8 * MiB, 16 * MiB, 8},
      {R"({"part_size": 1, "multipart_threshold": 1, "concurrency": 0,
           "connect_timeout_seconds": 0, "stall_timeout_seconds": 0})",
       64 * KiB, 64 * KiB, 1, 1, 1},
      {R"({"part_size": 1099511627776, "concurrency": 1000, "connect_timeout_seconds": 1000,
           "stall_timeout_seconds": 100000})",
       512 * MiB, 16 * MiB, 64, 300, 3600},
      {R"({"multipart_threshold": 1099511627776})", 8 * MiB, 5120 * MiB, 8},
      {R"({"part_size": -5, "multipart_threshold": 2.5, "concurrency": "4",
           "connect_timeout_seconds": -1, "stall_timeout_seconds": 1.5})",
       8 * MiB, 16 * MiB, 8},
      {R"({"part_size": 33554432})", 32 * MiB, 16 * MiB, 8},  // the transfer raises it
      {R"("not a section")", 8 * MiB, 16 * MiB, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload);
    const auto config = load(std::string(R"({"upload": )") + c.upload + "}");
    EXPECT_EQ(config.upload().part_size, c.part_size);
    EXPECT_EQ(config.upload().multipart_threshold, c.threshold);
    EXPECT_EQ(config.upload().concurrency, c.concurrency);
    EXPECT_EQ(config.upload().connect_timeout_seconds, c.connect);
    EXPECT_EQ(config.upload().stall_timeout_seconds, c.stall);
    EXPECT_EQ(config.upload().delta, c.delta);
  }
  // The report gives the bounded 64, the value in effect, and not the 99 of the file.
  const Json report = load(R"({"upload": {"concurrency": 99}})").get_whats_loaded_json();
  EXPECT_EQ(report, Json::parse(R"({"upload": {"concurrency": 64}})"));
}

// One object is loaded twice with files that share no key. Anything left from the first file would
// show in the getters or in the report, so each load has to start from the defaults.
TEST_F(UploaderLocalJSONConfigTest, SecondLoadReturnsMissingSettingsToDefaults) {
  UploaderLocalJSONConfig config(root_);
  ASSERT_TRUE(config.load_data(dir_.write("a.json", R"({"db": {"pool_size": 1, "path": "p"}})")));
  EXPECT_EQ(config.db_pool_size(), 1);
  ASSERT_TRUE(config.load_data(dir_.write("b.json", R"({"api": {"max_retry_count": 1}})")));
  EXPECT_EQ(config.db_pool_size(), 5);
  EXPECT_EQ(config.db_path(), root_ / ".uploaderdata");
  EXPECT_EQ(config.get_whats_loaded_json(), Json::parse(R"({"api": {"max_retry_count": 1}})"));
  // Saving reports success but writes no file, so a caller cannot take the result as proof that
  // settings were stored.
  EXPECT_TRUE(config.save_data(dir_ / "never.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.json"));
}

// Unlike the null and wrongly typed sections above, a number as a path is not replaced by the
// default: load_data throws.
TEST_F(UploaderLocalJSONConfigTest, APathThatIsNotTextEndsTheLoad) {
  UploaderLocalJSONConfig config(root_);
  // Catching the exception by hand lets the test compare its exact text, which EXPECT_THROW alone
  // would not do.
  try {
    config.load_data(dir_.write("c.json", R"({"db": {"path": 5}})"));
    FAIL() << "no error";
  } catch (const common::TypeError& e) {
    EXPECT_STREQ(e.what(), "Invalid path type: str or Path is expected but int is given.");
  }
}

}  // namespace
}  // namespace zepra::uploader
