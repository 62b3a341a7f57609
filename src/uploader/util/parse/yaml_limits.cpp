/*
 * Runs yaml-cpp's event parser over a text and counts nodes without building them, so a short text
 * whose aliases multiply is stopped before anything expands it. One LimitsHandler serves all
 * documents of the text. The start of a collection pushes its anchor and the count so far, its end
 * turns the difference into the anchor's size, and an alias adds that size in one step. The first
 * breach throws out of the parser callback.
 */
#include "uploader/util/parse/yaml_limits.hpp"

#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "uploader/util/parse/errors.hpp"

namespace zepra::uploader::parse {
namespace {

[[noreturn]] void fail_at(const YAML::Mark& mark, const std::string& what) {
  throw YAMLError("error at line " + std::to_string(mark.line + 1) + ", column " +
                  std::to_string(mark.column + 1) + ": " + what);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset of the quote that ends the quoted scalar whose opening quote is at
// `open`, or npos when the text ends first. yaml-cpp takes the rest of the
// text as the scalar in that case, keys after it included.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // A backslash escapes only in double quotes; '\' is a whole scalar that ends at offset 2.
    if (quote == '"' && text[i] == '\\') {
      ++i;  // the escaped character, also a line break
    } else if (text[i] == quote) {
      // In 'it''s' the pair at offsets 3 and 4 is skipped and offset 6 is returned.
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' stands for one quote
      } else {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

// Where a scalar's own text begins: its mark points at its properties (an
// anchor "&a", a tag "!x"), which may be followed by blanks and comments.
std::size_t scalar_start(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '&' || c == '!') {
      // A verbatim tag "!<...>" may hold a comma, which would stop the scan below too early, so it
      // ends at ">".
      if (c == '!' && at + 1 < text.size() && text[at + 1] == '<') {
        const std::size_t end = text.find('>', at);
        if (end == std::string_view::npos) return text.size();
        at = end + 1;
        continue;
      }
      // The stop at a comma keeps an empty item, as in [!!str , "x"], from being judged by the
      // next item's quote.
      while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != '[' &&
             text[at] != ']' && text[at] != '{' && text[at] != '}') {
        ++at;
      }
    } else if (is_blank(c)) {
      ++at;
    } else if (c == '#') {
      const std::size_t end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end;
    } else {
      break;
    }
  }
  return at;
}

class LimitsHandler : public YAML::EventHandler {
 public:
  LimitsHandler(std::string_view text, const YamlLimits& limits) : text_(text), limits_(limits) {}

  std::size_t documents() const noexcept { return documents_; }

  void OnDocumentStart(const YAML::Mark&) override {
    ++documents_;
    // Anchors do not outlive their document. nodes_ is kept, so max_nodes bounds all documents
    // together.
    anchor_sizes_.clear();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // In &a [*a] the sequence is still on the stack when its alias arrives, which is how a cycle
    // shows.
    for (const Open& open : open_) {
      if (open.anchor == anchor) fail_at(mark, "an alias refers to a node that holds it");
    }
    const auto found = anchor_sizes_.find(anchor);
    add(mark, found == anchor_sizes_.end() ? 1 : found->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    // The position is used as an index into text_, so text_ must be the text the parser reads.
    if (mark.pos >= 0) {
      const std::size_t start = scalar_start(text_, static_cast<std::size_t>(mark.pos));
      if (start < text_.size() && (text_[start] == '"' || text_[start] == '\'') &&
          closing_quote(text_, start) == std::string_view::npos) {
        fail_at(mark, "a quoted scalar has no closing quote");
      }
    }
    leaf(mark, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    // The count before the collection itself.
    std::size_t nodes_before;
  };

  void add(const YAML::Mark& mark, std::size_t nodes) {
    nodes_ += nodes;
    // Exactly max_nodes passes. An anchor's size never exceeds the count so far, so one addition
    // at most doubles it.
    if (nodes_ > limits_.max_nodes) {
      fail_at(mark, "more than " + std::to_string(limits_.max_nodes) +
                        " values (each alias counted with everything it repeats)");
    }
  }

  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor) {
    add(mark, 1);
    if (anchor != YAML::NullAnchor) anchor_sizes_[anchor] = 1;
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Taken before the collection counts itself, so that its own node is part of its size.
    const std::size_t before = nodes_;
    add(mark, 1);
    // Tested before the push: with max_depth 32, the 33rd open collection fails. Scalars add no
    // depth.
    if (open_.size() >= limits_.max_depth) {
      fail_at(mark, "nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    }
    open_.push_back({anchor, before});
  }

  void close() {
    if (open_.empty()) return;
    const Open done = open_.back();
    open_.pop_back();
    // For the inner list of [a, [b, c]] the count goes from 2 to 5, so its anchor weighs 3.
    if (done.anchor != YAML::NullAnchor) anchor_sizes_[done.anchor] = nodes_ - done.nodes_before;
  }

  std::string_view text_;
  YamlLimits limits_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchor_sizes_;
  std::size_t nodes_ = 0;
  std::size_t documents_ = 0;
};

}  // namespace

std::size_t check_yaml_limits(std::string_view text, const YamlLimits& limits) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  LimitsHandler handler(text, limits);
  while (parser.HandleNextDocument(handler)) {
  }
  return handler.documents();
}

}  // namespace zepra::uploader::parse
