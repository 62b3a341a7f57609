#include "platform/child_channel.hpp"

namespace zepra::platform {

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!cut_) {
      const std::size_t room = max_line_ - line_.size();
      if (piece.size() > room) {
        line_.append(piece.substr(0, room));
        cut_ = true;
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    emit();
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish() {
  if (!line_.empty() || cut_) emit();
}

void LineSplitter::emit() {
  // A CR before the LF belongs to the line break, unless the line was cut
  // (its end is gone then).
  if (!cut_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
  on_line_(line_, cut_);
  line_.clear();
  cut_ = false;
}

}  // namespace zepra::platform
