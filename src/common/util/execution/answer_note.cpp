/*
 * Keeps two texts per thread, an answer note and a retry failure, so threads need no lock and
 * never see each other's. A text stays until its own thread replaces or clears it, even across
 * unrelated work.
 */
#include "common/util/execution/answer_note.hpp"

#include <utility>

namespace zepra::common {
namespace {

std::string& note_slot() {
  thread_local std::string note;
  return note;
}

std::string& failure_slot() {
  thread_local std::string failure;
  return failure;
}

}  // namespace

void note_answer(std::string text) { note_slot() = std::move(text); }

// Joins notes with "; ": "a" and then "b" read "a; b".
void add_to_answer_note(const std::string& text) {
  std::string& note = note_slot();
  if (!note.empty()) note += "; ";
  note += text;
}

const std::string& answer_note() noexcept { return note_slot(); }

void clear_answer_note() noexcept { note_slot().clear(); }

const std::string& last_retry_failure() noexcept { return failure_slot(); }

void clear_retry_failure() noexcept { failure_slot().clear(); }

void detail::set_retry_failure(std::string text) { failure_slot() = std::move(text); }

}  // namespace zepra::common
