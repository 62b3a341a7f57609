/*
 * Checks how upload progress words byte counts and durations, and what it writes for finished
 * files when its output is not a terminal.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "uploader/cli/upload_progress.hpp"

namespace zepra::uploader::cli {
namespace {

TEST(UploadProgress, SizesAndTimesAsShown) {
  const std::pair<double, const char*> sizes[] = {{0, "0 B"},
                                                  {1023, "1023 B"},
                                                  {1024, "1.0 KiB"},
                                                  {1536, "1.5 KiB"},
                                                  {5.0 * 1024 * 1024, "5.0 MiB"},
                                                  {3.0 * 1024 * 1024 * 1024, "3.0 GiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(UploadProgress::format_bytes(bytes), text);
  // 3723 is 3600 + 2 * 60 + 3, hence 1:02:03, while 61 gets no hour field. A negative time gives
  // dashes.
  const std::pair<double, const char*> times[] = {
      {0, "0:00"}, {59.4, "0:59"}, {61, "1:01"}, {3723, "1:02:03"}, {-1, "--:--"}};
  for (const auto& [seconds, text] : times) {
    EXPECT_EQ(UploadProgress::format_duration(seconds), text);
  }
}

TEST(UploadProgress, OneLinePerFileWhenNotATerminal) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    // The inner scope ends the object's life before the stream is read back. The exact text
    // expected below also shows that add_bytes and finish print no line of their own here.
    UploadProgress progress(out, false, 2, 3000);
    progress.add_bytes(1000);
    progress.file_done("a/b.dat", 1000);
    progress.file_done("c.pak", 2048);
    progress.finish();
  }
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(text, "Uploaded a/b.dat (1000 B) [1/2]\nUploaded c.pak (2.0 KiB) [2/2]\n");
}

}  // namespace
}  // namespace zepra::uploader::cli
