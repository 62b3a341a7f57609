/*
 * Writes the JSON manifest of a build's files and reads it back under strict checks. Reading runs
 * in two stages. First a SAX reader fills a `BuildManifest` while the text is parsed, checking
 * kinds and bounding counts as they grow. Then the finished record is checked as a whole: format,
 * build id, each file, duplicates and totals. Every refusal is a ValueError whose text is written
 * to follow a mention of the manifest ("it is ...", "its format ..."). What `write_manifest`
 * leaves out for single or multipart files matches what `check_file` demands to be empty.
 */
#include "uploader/util/storage/build_manifest.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/util/text.hpp"
#include "uploader/util/storage/source_tree.hpp"

namespace zepra::uploader::storage {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// 5 << 30 is 5368709120 bytes, the 5 GiB that the refusal in `check_file` names.
constexpr std::uint64_t MAX_MANIFEST_PART_SIZE = 5ull << 30;
// Applied twice: to the parts listed, while they are being read, and to the number of parts a
// file's size calls for.
constexpr std::size_t MAX_MANIFEST_PARTS = 10000;
// Objects and arrays that the format does not name are skipped, up to this
// nesting in all.
constexpr std::size_t MAX_DEPTH = 16;

[[noreturn]] void refuse(const std::string& why) { throw common::ValueError(why); }

// Upper-case digits are refused, so equal digests always have equal texts.
bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_etag(std::string_view etag) {
  if (is_hex(etag, 32)) return true;
  // The least length of 34 is 32 digits, the dash and one more character, which makes `count[0]`
  // below valid to read.
  if (etag.size() < 34 || !is_hex(etag.substr(0, 32), 32) || etag[32] != '-') return false;
  const std::string_view count = etag.substr(33);
  // The part count has one to five digits and no leading zero: "-12" passes, "-0" and "-012" do
  // not.
  return count.size() <= 5 && count[0] != '0' &&
         std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why `key` cannot be a key of the build's files, or absent when it can.
std::optional<std::string> key_problem(std::string_view key, std::size_t max_bytes) {
  if (key.empty()) return "it is empty";
  if (key.size() > max_bytes) return "it is longer than " + std::to_string(max_bytes) + " bytes";
  if (!common::is_valid_utf8(key)) return "it is not valid UTF-8";
  std::size_t begin = 0;
  // The bound is inclusive so that a trailing slash is seen. For "a/" the second turn starts at 2,
  // the size, finds an empty part and refuses the key; for "a/b" the last part ends at 3, `begin`
  // becomes 4 and the loop stops.
  while (begin <= key.size()) {
    const std::size_t end = std::min(key.find('/', begin), key.size());
    const std::string_view part = key.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return "it has an empty, \".\" or \"..\" part";
    if (auto reason = refused_name_reason(part)) return *reason;
    begin = end + 1;
  }
  return std::nullopt;
}

// Builds the manifest from the parser's events, without a document in
// memory: members the format does not know are skipped, every value is
// checked for its type as it arrives, and the counts are bounded as they
// grow.
class ManifestReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The limits are kept by reference and must outlive the reader.
  explicit ManifestReader(const ManifestLimits& limits) : limits_(limits) {}

  // The parser calls these methods in document order, and a false return stops it. A value with no
  // place in the record goes to `scalar`, which refuses it under a known name and ignores it under
  // an unknown one.
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  // The parser reports only integers below zero here; the others arrive at `number_unsigned`.
  bool number_integer(number_integer_t) { return scalar("a negative number"); }
  // Besides 1.5 and 1.0, a whole number too large for 64 bits arrives here, so it is refused for a
  // known member and never wraps round.
  bool number_float(number_float_t, const string_t&) { return scalar("a fraction"); }
  bool binary(binary_t&) { return scalar("binary"); }
  bool number_unsigned(number_unsigned_t value) {
    std::uint64_t* target = number_target();
    if (target == nullptr) return scalar("a number");
    *target = value;
    return true;
  }
  bool string(string_t& value) {
    std::string* target = string_target();
    if (target == nullptr) return scalar("text");
    *target = std::move(value);
    return true;
  }
  bool key(string_t& name) {
    // The name stays until the next key arrives. After a nested value closes it is an inner,
    // outdated name, which does no harm since an object gives a new key before its next value.
    key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) {
    // The stack starts with ROOT on it, so 15 containers can be open at once and opening a 16th is
    // refused. This also bounds the skipped ones.
    if (stack_.size() >= MAX_DEPTH)
      return fail("it nests deeper than " + std::to_string(MAX_DEPTH));
    switch (stack_.back()) {
      case Level::ROOT:
        top_seen_ = true;
        stack_.push_back(Level::TOP);
        return true;
      case Level::FILES:
        // The bound is tested before the entry is added, so a long list is refused without growing
        // past the limit.
        if (manifest_.files.size() >= limits_.max_files) {
          return fail("it lists more than " + std::to_string(limits_.max_files) + " files");
        }
        manifest_.files.emplace_back();
        stack_.push_back(Level::FILE);
        return true;
      case Level::PARTS:
        if (manifest_.files.back().parts.size() >= MAX_MANIFEST_PARTS) {
          return fail(where() + " has more than " + std::to_string(MAX_MANIFEST_PARTS) + " parts");
        }
        manifest_.files.back().parts.emplace_back();
        stack_.push_back(Level::PART);
        return true;
      default:
        return nested("an object");
    }
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= MAX_DEPTH)
      return fail("it nests deeper than " + std::to_string(MAX_DEPTH));
    const Level level = stack_.back();
    // The level is compared as well as the name, so a "files" list inside a skipped object is not
    // taken for the real one.
    if (level == Level::TOP && key_ == "files") {
      files_seen_ = true;
      stack_.push_back(Level::FILES);
      return true;
    }
    if (level == Level::FILE && key_ == "parts") {
      stack_.push_back(Level::PARTS);
      return true;
    }
    return nested("a list");
  }
  bool end_object() {
    // Each start that returns true has pushed exactly one level, so one pop restores the enclosing
    // one. A new branch in `start_object` or `start_array` must keep to that.
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    return fail("it is not JSON (at byte " + std::to_string(position) + ")");
  }

  // Errors come first, since a stopped parse leaves a partly filled record. The manifest is moved
  // out, so this can be called only once.
  BuildManifest take() {
    if (!error_.empty()) refuse(error_);
    if (!top_seen_) refuse("it is not a JSON object");
    if (!files_seen_) refuse("it has no \"files\" list");
    return std::move(manifest_);
  }
  // Kept apart from the number so that a missing format, which is read as 1, differs from a
  // written 0, which is refused.
  bool format_given() const noexcept { return format_given_; }
  std::uint64_t format() const noexcept { return format_; }
  const std::optional<std::uint64_t>& file_count() const noexcept { return file_count_; }
  const std::optional<std::uint64_t>& total_size() const noexcept { return total_size_; }

 private:
  // Where the parser stands. FILES and PARTS are lists, TOP, FILE and PART are objects, and SKIP
  // is anything inside an unknown member, where names carry no meaning.
  enum class Level { ROOT, TOP, FILES, FILE, PARTS, PART, SKIP };

  bool fail(std::string why) {
    // Only the first reason is kept, and the false result is handed straight back to the parser.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Needs at least one file. The index counts from 0 in the order of the text, and the path is
  // added only if it was read before the trouble, as in files[2] ("a/b.bin").
  std::string where() const {
    const ManifestFile& file = manifest_.files.back();
    return "files[" + std::to_string(manifest_.files.size() - 1) + "]" +
           (file.key.empty() ? "" : " (\"" + common::escape_control_characters(file.key) + "\")");
  }

  // A known member whose value is of another kind, or an unknown one,
  // which is skipped.
  bool nested(const char* kind) {
    const Level level = stack_.back();
    if (level == Level::ROOT) return fail("it is not a JSON object");
    if (level == Level::FILES) return fail(std::string("a file is ") + kind + ", not an object");
    if (level == Level::PARTS) return fail(where() + ": a part is " + kind + ", not an object");
    if (level != Level::SKIP && known()) {
      return fail(member() + " is " + kind);
    }
    // An unknown container is pushed too, so that its end event has a level to pop.
    stack_.push_back(Level::SKIP);
    return true;
  }

  bool scalar(const char* kind) {
    const Level level = stack_.back();
    if (level == Level::ROOT) return fail("it is not a JSON object");
    if (level == Level::FILES) return fail(std::string("a file is ") + kind + ", not an object");
    if (level == Level::PARTS) return fail(where() + ": a part is " + kind + ", not an object");
    if (level != Level::SKIP && known()) return fail(member() + " is " + kind);
    // Unlike `nested`, nothing is pushed, because a plain value has no end event.
    return true;
  }

  // These names must cover those in `number_target`, `string_target` and `start_array`. One
  // missing here would still be read when its kind is right, but a wrong kind would be skipped
  // silently instead of refused.
  bool known() const {
    static const std::set<std::string, std::less<>> top = {
        "format", "build_id",   "part_size", "multipart_threshold",
        "files",  "file_count", "total_size"};
    static const std::set<std::string, std::less<>> file = {"path", "size",      "etag", "sha256",
                                                            "md5",  "part_size", "parts"};
    static const std::set<std::string, std::less<>> part = {"md5", "sha256"};
    switch (stack_.back()) {
      case Level::TOP:
        return top.count(key_) != 0;
      case Level::FILE:
        return file.count(key_) != 0;
      case Level::PART:
        return part.count(key_) != 0;
      default:
        return false;
    }
  }

  std::string member() const {
    switch (stack_.back()) {
      case Level::FILE:
        return where() + " \"" + key_ + "\"";
      case Level::PART:
        // The part being read is already in the list, so its size gives a number that counts from
        // 1, as `check_file` does.
        return where() + " part " + std::to_string(manifest_.files.back().parts.size()) + " \"" +
               key_ + "\"";
      default:
        return "\"" + key_ + "\"";
    }
  }

  // Gives the place for the number under the current name, or null when that name takes none. The
  // pointer may go stale when the lists grow, so it is written to at once.
  std::uint64_t* number_target() {
    switch (stack_.back()) {
      case Level::TOP:
        if (key_ == "format") {
          format_given_ = true;
          return &format_;
        }
        if (key_ == "part_size") return &manifest_.part_size;
        if (key_ == "multipart_threshold") return &manifest_.multipart_threshold;
        // `emplace` makes the optional present and returns a reference to its content, which the
        // caller then overwrites.
        if (key_ == "file_count") return &file_count_.emplace(0);
        if (key_ == "total_size") return &total_size_.emplace(0);
        return nullptr;
      case Level::FILE:
        if (key_ == "size") return &manifest_.files.back().size;
        if (key_ == "part_size") return &manifest_.files.back().part_size;
        return nullptr;
      default:
        return nullptr;
    }
  }

  std::string* string_target() {
    switch (stack_.back()) {
      case Level::TOP:
        if (key_ == "build_id") return &manifest_.build_id;
        return nullptr;
      case Level::FILE: {
        ManifestFile& file = manifest_.files.back();
        if (key_ == "path") return &file.key;
        if (key_ == "etag") return &file.etag;
        if (key_ == "sha256") return &file.sha256;
        if (key_ == "md5") return &file.md5;
        return nullptr;
      }
      case Level::PART: {
        ManifestPart& part = manifest_.files.back().parts.back();
        if (key_ == "md5") return &part.md5;
        if (key_ == "sha256") return &part.sha256;
        return nullptr;
      }
      default:
        return nullptr;
    }
  }

  const ManifestLimits& limits_;
  std::vector<Level> stack_{Level::ROOT};
  std::string key_;
  std::string error_;
  BuildManifest manifest_;
  std::uint64_t format_ = 0;
  bool format_given_ = false;
  bool top_seen_ = false;
  bool files_seen_ = false;
  std::optional<std::uint64_t> file_count_;
  std::optional<std::uint64_t> total_size_;
};

// The path is checked first because the later messages name the file by it. `index` is the
// position after sorting, not the one in the text.
void check_file(const ManifestFile& file, int format, std::size_t index,
                const ManifestLimits& limits) {
  const std::string name = "files[" + std::to_string(index) + "]";
  if (auto problem = key_problem(file.key, limits.max_key_bytes)) {
    refuse(name + " has the path \"" + common::escape_control_characters(file.key) +
           "\", which no file of a build can have: " + *problem);
  }
  const std::string what = "the file \"" + file.key + "\"";
  if (file.size > limits.max_file_bytes) {
    refuse(what + " is larger than " + std::to_string(limits.max_file_bytes) + " bytes");
  }
  if (!is_etag(file.etag)) refuse(what + " has no ETag of an MD5 or a multipart object");
  // A part size of 0, written or left out, marks a file stored as a single object.
  const bool multipart = file.part_size != 0;
  if (multipart && file.part_size > MAX_MANIFEST_PART_SIZE) {
    refuse(what + " has parts larger than 5 GiB");
  }
  // Division rounded up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3. An empty multipart file
  // gives 0, which is raised to 1.
  const std::uint64_t parts =
      multipart ? std::max<std::uint64_t>(1, (file.size + file.part_size - 1) / file.part_size) : 0;
  if (parts > MAX_MANIFEST_PARTS) refuse(what + " needs more than 10000 parts");
  // Format 1 has gone through the path, size, ETag and part count checks by now, and must carry no
  // digests at all.
  if (format == 1) {
    if (!file.sha256.empty() || !file.md5.empty() || !file.parts.empty()) {
      refuse(what + " has digests, which format 1 does not have");
    }
    return;
  }
  if (!is_hex(file.sha256, 64)) refuse(what + " has no SHA-256 of 64 lower-case hex digits");
  if (!multipart) {
    if (!is_hex(file.md5, 32)) refuse(what + " has no MD5 of 32 lower-case hex digits");
    if (!file.parts.empty()) refuse(what + " lists parts but no part size");
    return;
  }
  if (!file.md5.empty()) refuse(what + " is a multipart object with the MD5 of a single one");
  // The listed parts must match the count worked out from the size, so a truncated or padded list
  // is refused.
  if (file.parts.size() != parts) {
    refuse(what + " lists " + std::to_string(file.parts.size()) + " parts, its size needs " +
           std::to_string(parts));
  }
  for (std::size_t p = 0; p < file.parts.size(); ++p) {
    if (!is_hex(file.parts[p].md5, 32) || !is_hex(file.parts[p].sha256, 64)) {
      refuse(what + " part " + std::to_string(p + 1) +
             " has no MD5 and SHA-256 of lower-case hex digits");
    }
  }
}

}  // namespace

// Takes the record as it stands, without the checks of `read_manifest`: files keep their order,
// and `manifest.format` is not used, since the current format is written.
std::string write_manifest(const BuildManifest& manifest) {
  ordered_json out;
  out["format"] = MANIFEST_FORMAT;
  out["build_id"] = manifest.build_id;
  out["part_size"] = manifest.part_size;
  out["multipart_threshold"] = manifest.multipart_threshold;
  std::uint64_t total = 0;
  // `list` refers into `out`, and adding a member to an ordered JSON object may move the others.
  // The counts are therefore added only after the last use of `list`.
  auto& list = out["files"] = ordered_json::array();
  for (const auto& file : manifest.files) {
    auto& entry = list.emplace_back(
        ordered_json{{"path", file.key}, {"size", file.size}, {"sha256", file.sha256}});
    // Only a single object gets an "md5"; `check_file` refuses one on a multipart file.
    if (file.part_size == 0) entry["md5"] = file.md5;
    entry["etag"] = file.etag;
    if (file.part_size != 0) {
      // The parts' size, which the ETag depends on, and each part's digests.
      entry["part_size"] = file.part_size;
      auto& parts = entry["parts"] = ordered_json::array();
      for (const auto& part : file.parts) {
        parts.push_back(ordered_json{{"md5", part.md5}, {"sha256", part.sha256}});
      }
    }
    total += file.size;
  }
  out["file_count"] = manifest.files.size();
  out["total_size"] = total;
  return out.dump();
}

BuildManifest read_manifest(std::string_view text, std::string_view build_id,
                            const ManifestLimits& limits) {
  // The length is bounded before any parsing, so the work done on a text is bounded too.
  if (text.size() > limits.max_bytes) {
    refuse("it is longer than " + std::to_string(limits.max_bytes) + " bytes");
  }
  ManifestReader reader(limits);
  // The result can be ignored because a failed parse leaves its reason in the reader, and `take`
  // throws it.
  json::sax_parse(text.begin(), text.end(), &reader);
  const bool format_given = reader.format_given();
  const std::uint64_t format_number = reader.format();
  const auto file_count = reader.file_count();
  const auto total_size = reader.total_size();
  BuildManifest manifest = reader.take();
  // The range is tested on the 64-bit number, before the cast to int could cut a large one down to
  // 1 or 2.
  if (format_given && format_number != 1 && format_number != 2) {
    refuse("its format " + std::to_string(format_number) + " is not known (1 and 2 are)");
  }
  manifest.format = format_given ? static_cast<int>(format_number) : 1;
  // A manifest without a "build_id" has an empty one here, and so is refused for any build id that
  // is not empty.
  if (manifest.build_id != build_id) {
    refuse("it names the build \"" + common::escape_control_characters(manifest.build_id) +
           "\", not \"" + std::string(build_id) + "\"");
  }
  // Sorting by key puts equal paths side by side, so comparing neighbours finds every duplicate.
  // The caller also gets the files in this order.
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.key < b.key; });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    check_file(manifest.files[i], manifest.format, i, limits);
    if (i > 0 && manifest.files[i].key == manifest.files[i - 1].key) {
      refuse("the file \"" + manifest.files[i].key + "\" is listed twice");
    }
    total += manifest.files[i].size;
  }
  // The two totals are optional in the text and are compared only when given.
  if (file_count && *file_count != manifest.files.size()) {
    refuse("its file_count " + std::to_string(*file_count) + " is not the " +
           std::to_string(manifest.files.size()) + " files it lists");
  }
  if (total_size && *total_size != total) {
    refuse("its total_size " + std::to_string(*total_size) + " is not the sum of its files' sizes");
  }
  return manifest;
}

}  // namespace zepra::uploader::storage
