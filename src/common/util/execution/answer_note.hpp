#pragma once

#include <string>

namespace zepra::common {

// What the last answer of a service said, in a person's words, for the
// failure line of whoever made the call: "HTTP 500, server message "the
// database is unavailable"", "code 4957, message "a migration is in
// progress"", "the answer is unreadable (KeyError: 'build_id')". One note per
// thread: the service functions run on their caller's thread, and the retry
// executor clears the note before each attempt and reads it after.
//
// Notes never hold a secret: they are made of what the response log shows,
// with the sensitive keys masked.
void note_answer(std::string text);
// Adds `text` to the note after "; " (or makes it the note).
void add_to_answer_note(const std::string& text);
// The note, or "" when the last attempt left none.
const std::string& answer_note() noexcept;
void clear_answer_note() noexcept;

// Why the last `call_zumbra_api_with_retry` of this thread failed, as its
// failure line names it ("HTTP 503 on each of 3 attempts, server message
// ..."); "" after a success, before any call and after `clear_retry_failure`.
const std::string& last_retry_failure() noexcept;
void clear_retry_failure() noexcept;

namespace detail {
void set_retry_failure(std::string text);
}  // namespace detail

}  // namespace zepra::common
