// The version block of real executables: a PE program made with the mingw-w64
// resource tools, and the platform tests' child, which carries the version
// resource of our own executables (an .rc resource on Windows, the ELF section
// elsewhere).
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_version.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

std::optional<VsFixedFileInfo> fixed_info(const std::filesystem::path& path) {
  const std::uint32_t size = file_version_info_size(path);
  if (size == 0) return std::nullopt;
  const auto block = file_version_info(path, size);
  if (!block) return std::nullopt;
  const auto value = query_fixed_file_info(*block);
  if (!value || value->size() != sizeof(VsFixedFileInfo)) return std::nullopt;
  VsFixedFileInfo info;
  std::memcpy(&info, value->data(), sizeof info);
  return info;
}

TEST(FileVersionTest, ReadsTheFixedInfoOfVersionResources) {
  struct Case {
    std::filesystem::path program;
    std::uint32_t file_ms, file_ls, product_ms;
  };
  std::vector<Case> cases = {{test::platform_test_child(), 0x00000001u, 0x00000001u, 0x00000001u}};
#if defined(ZEPRA_HAVE_PE_FIXTURE)
  cases.push_back(
      {test::test_program_dir() / "pe_version_fixture.exe", 0x00020003u, 0x00040005u, 0x00090008u});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.filename().string());
    const auto info = fixed_info(c.program);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwFileVersionMS, c.file_ms);
    EXPECT_EQ(info->dwFileVersionLS, c.file_ls);
    EXPECT_EQ(info->dwProductVersionMS, c.product_ms);
  }
}

TEST(FileVersionTest, FilesWithoutAVersionHaveNone) {
  test::TempDir dir;
  EXPECT_EQ(file_version_info_size(dir / "missing.exe"), 0u);
  EXPECT_EQ(file_version_info_size(dir.write("text.exe", "MZ but nothing else")), 0u);
}

}  // namespace
}  // namespace zepra::platform
