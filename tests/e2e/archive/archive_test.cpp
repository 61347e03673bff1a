// The archive layer against the real codec library and archives made by the real 7z command.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/bit7z.h"
#include "platform/paths.h"
#include "run_quiet.h"
#include "sandbox_env.h"
#include "tests/support/archive/codec_library_test.h"

namespace {

namespace fs = std::filesystem;
using bit7z::BitError;

using archive::testing::Win;

// Parent folders are made first, and chmod runs after the write so that a read-only mode such as
// 0444 cannot block writing the content and the umask cannot strip bits such as 06755 as it would
// at creation.
void WriteText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat reports a link's own mode rather than its target's, and the mask keeps the permission,
// set-id and sticky bits; a failed lstat leaves the struct zeroed, so the result is 0.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Rewrites the coder id of a stored (copy) item in an archive made with plain headers to an id no
// codec has, keeping both header checksums right, so only the method is unknown.
void MakeMethodUnknown(const fs::path& archive) {
  // The whole archive is edited in memory and written back at the end.
  std::string bytes = ReadText(archive);
  // Reads a little-endian 64-bit field by shifting in bytes from the highest address down.
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // Writes a 32-bit value little-endian, lowest byte first.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto crc = [&](std::size_t at, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(size)));
  };
  // The offset stored at byte 12 counts from the end of the 32-byte start header; an offset of
  // 100, for example, puts the header at byte 132.
  const std::size_t header = 32 + u64(12);
  const std::size_t header_size = u64(20);
  // Folder with one coder: flags 0x01 (a one-byte id, one stream), id 0x00 (copy).
  const std::size_t coder = bytes.find(std::string("\x0B\x01\x00\x01\x01\x00", 6), header);
  ASSERT_NE(coder, std::string::npos);
  // Byte 5 of the matched run is the one-byte coder id that the flag byte announced.
  bytes[coder + 5] = '\x7F';
  // The header checksum must be rewritten first: the start header's checksum at byte 8 covers
  // bytes 12 to 31, which include this field at 28, so the reverse order would leave it stale.
  put32(28, crc(header, header_size));
  put32(8, crc(12, 20));
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// Each archive, tree and output folder lives under work_, and every extraction uses the loaded
// library_.
class ArchiveTest : public archive::testing::CodecLibraryTest {
 protected:
  // Makes an archive with `7z a` from names relative to `source`.
  fs::path Pack(const std::string& name, const fs::path& source, const std::vector<std::string>& items,
                const std::vector<std::string>& switches = {}) {
    // The archive goes in work_, while 7z runs in `source` so that the stored names are relative;
    // -bd hides the progress display and -y answers every prompt with yes.
    const fs::path archive = work_ / name;
    std::vector<std::string> args = {"7z", "a", "-bd", "-y"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(archive.string());
    args.insert(args.end(), items.begin(), items.end());
    EXPECT_EQ(testsupport::RunQuiet(args, source), 0) << name;
    return archive;
  }

  // Extracts with our layer; the error of the exception, or none.
  std::optional<BitError> Extract(const fs::path& archive, const fs::path& out, const std::wstring& password = {}) {
    // A fresh extractor per call, so a password from one case never carries into the next.
    bit7z::BitExtractor extractor(*library_, bit7z::BitFormat::SevenZip);
    extractor.setPassword(password);
    try {
      extractor.extract(Win(archive), Win(out));
    } catch (const bit7z::BitException& e) {
      // The message is kept for failure output and is not cleared on success, so it is only
      // meaningful after a returned error.
      last_message_ = e.what();
      // Checks that the numeric code and the enum the exception reports agree.
      EXPECT_EQ(e.code(), static_cast<int>(e.error()));
      return e.error();
    }
    // No value means success, which is why callers write ASSERT_FALSE(Extract(...)).
    return std::nullopt;
  }

  // A tree with an executable, a nested file, an empty folder and a non-ASCII name.
  fs::path MakeTree() {
    // Covers an executable mode, a read-only mode, nesting two folders deep, an empty folder and
    // UTF-8 folder and file names.
    const fs::path tree = work_ / "tree";
    WriteText(tree / "Setup.exe", "#!/bin/sh\nexit 0\n", 0755);
    WriteText(tree / "resources" / "icon" / "apk.ico", std::string(3000, 'i'));
    WriteText(tree / "readonly.txt", "r", 0444);
    WriteText(tree / "gr\xc3\xbc\xc3\x9f" / "\xe6\x96\x87.txt", "text");
    fs::create_directories(tree / "empty");
    return tree;
  }

  // Checks both content and modes, so it fails if permission bits are lost or the older Setup.exe
  // is only partly overwritten.
  void ExpectTree(const fs::path& out) {
    EXPECT_EQ(ReadText(out / "Setup.exe"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(Mode(out / "Setup.exe"), 0755u);
    EXPECT_EQ(ReadText(out / "resources" / "icon" / "apk.ico"), std::string(3000, 'i'));
    EXPECT_EQ(Mode(out / "readonly.txt"), 0444u);
    EXPECT_EQ(ReadText(out / "gr\xc3\xbc\xc3\x9f" / "\xe6\x96\x87.txt"), "text");
    EXPECT_TRUE(fs::is_directory(out / "empty"));
  }

  std::string last_message_;
};

// Stored and compressed, into a folder that already holds an older copy of a file. Permission bits
// survive, except set-id bits and write bits of group and others.
TEST_F(ArchiveTest, ExtractsWhat7zPackedWithModes) {
  // Extra items beyond MakeTree test how modes are narrowed.
  const fs::path tree = MakeTree();
  WriteText(tree / "setid.exe", "x", 06755);
  ASSERT_EQ(Mode(tree / "setid.exe"), 06755u);
  WriteText(tree / "shared" / "shared.exe", "y", 0777);
  chmod((tree / "shared").c_str(), 0777);
  // -mx0 stores the data uncompressed and -mx5 compresses it, so both paths through the codec are
  // checked.
  for (const std::string level : {"-mx0", "-mx5"}) {
    const fs::path archive = Pack("tree" + level + ".7z", tree, {"."}, {level});
    const fs::path out = work_ / ("out" + level);
    // Longer than the packed Setup.exe, so leftover bytes would show if the old file were not
    // truncated.
    WriteText(out / "Setup.exe", "an older, longer setup program\n", 0600);
    ASSERT_FALSE(Extract(archive, out)) << last_message_;
    ExpectTree(out);
    // 06755 comes back as 0755: the set-user-id and set-group-id bits are dropped.
    EXPECT_EQ(Mode(out / "setid.exe"), 0755u);
    // What may be run elevated later can be changed by its owner only.
    EXPECT_EQ(Mode(out / "shared" / "shared.exe"), 0755u);
    // Folders are narrowed the same way, from 0777 to 0755.
    EXPECT_EQ(Mode(out / "shared"), 0755u);
  }
}

// What someone else left in the extraction folder is never written through: a link where a folder
// goes fails the extraction; a link, a FIFO or a second name of another file where a file goes is
// removed and the item made anew (a FIFO never holds the write).
TEST_F(ArchiveTest, WhatOthersLeftInTheFolderIsReplacedOrRefused) {
  // One archive is packed once and extracted into a freshly planted folder for each case.
  const fs::path tree = MakeTree();
  const fs::path archive = Pack("tree.7z", tree, {"."});
  const fs::path outside = work_ / "outside";
  WriteText(outside / "Setup.exe", "kept", 0600);
  const struct {
    const char* what;
    fs::path name;
    std::function<void(const fs::path&)> leave;
    std::optional<BitError> error;
  } cases[] = {
      {"folder link", "resources", [&](const fs::path& at) { fs::create_symlink(outside, at); }, BitError::kUnsafeItem},
      {"file link", "Setup.exe", [&](const fs::path& at) { fs::create_symlink(outside / "Setup.exe", at); }, {}},
      {"FIFO", "resources/icon/apk.ico", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }, {}},
      {"hard link", "Setup.exe", [&](const fs::path& at) { fs::create_hard_link(outside / "Setup.exe", at); }, {}},
  };
  for (const auto& c : cases) {
    // A new temporary folder for each case, so no case sees what an earlier one planted or
    // extracted.
    const fs::path out = testsupport::MakeTempDir("planted");
    // Makes the parents of nested names such as resources/icon before planting the item itself.
    fs::create_directories((out / c.name).parent_path());
    c.leave(out / c.name);
    EXPECT_EQ(Extract(archive, out), c.error) << c.what << ": " << last_message_;
    if (!c.error) ExpectTree(out);
    // Whatever was planted, the file outside keeps both its content and its mode.
    EXPECT_EQ(ReadText(outside / "Setup.exe"), "kept") << c.what;
    EXPECT_EQ(Mode(outside / "Setup.exe"), 0600u) << c.what;
    // A followed folder link at resources would have created icon inside the outside folder.
    EXPECT_FALSE(fs::exists(outside / "icon")) << c.what;
  }
}

TEST_F(ArchiveTest, CompressedArchiveReadsBackWithBoth7zAndOurLayer) {
  const fs::path tree = MakeTree();
  const fs::path archive = work_ / "ours.7z";
  // Our own compressor builds the archive; 7z must then read it back as well as our extractor
  // does.
  bit7z::BitCompressor compressor(*library_, bit7z::BitFormat::SevenZip);
  compressor.setCompressionLevel(5);
  compressor.compress({{Win(tree / "Setup.exe"), L""},
                       {Win(tree / "resources"), L"resources"},
                       {Win(tree / "readonly.txt"), L""},
                       {Win(tree / "gr\xc3\xbc\xc3\x9f"), L"gr\u00fc\u00df"},
                       {Win(tree / "empty"), L"empty"}},
                      Win(archive));
  // A successful compression leaves no .partial file beside the archive.
  EXPECT_FALSE(fs::exists(archive.string() + ".partial"));
  // `7z t` verifies the archive's checksums before any extraction is tried.
  EXPECT_EQ(testsupport::RunQuiet({"7z", "t", archive.string()}), 0);
  const fs::path by_7z = work_ / "by7z";
  ASSERT_EQ(testsupport::RunQuiet({"7z", "x", "-y", "-o" + by_7z.string(), archive.string()}), 0);
  ExpectTree(by_7z);
  const fs::path by_us = work_ / "byus";
  ASSERT_FALSE(Extract(archive, by_us)) << last_message_;
  ExpectTree(by_us);
}

// Hostile archives: each fails with its code, and nothing is written anywhere, inside the folder
// or beside it.
TEST_F(ArchiveTest, HostileArchivesFailWithNothingWritten) {
  // The link points at a real system file, so extracting it as a link would reach outside the box.
  const fs::path src = work_ / "src";
  WriteText(src / "x", "payload");
  WriteText(src / "ok.txt", "fine");
  fs::create_symlink("/etc/passwd", src / "link");

  const fs::path dotdot = Pack("dotdot.7z", src, {"ok.txt", "x"});
  // `7z rn` renames the stored item x to ../x inside the archive, leaving ok.txt as a harmless
  // first item.
  ASSERT_EQ(testsupport::RunQuiet({"7z", "rn", "-bd", dotdot.string(), "x", "../x"}), 0);
  const fs::path deep = Pack("deep.7z", src, {"ok.txt", "x"});
  ASSERT_EQ(testsupport::RunQuiet({"7z", "rn", "-bd", deep.string(), "x", "a/../../../x"}), 0);
  const fs::path drive = Pack("drive.7z", src, {"x"});
  ASSERT_EQ(testsupport::RunQuiet({"7z", "rn", "-bd", drive.string(), "x", "C:\\x"}), 0);
  // -spf stores the full absolute path of the item.
  const fs::path absolute = Pack("absolute.7z", src, {(src / "x").string()}, {"-spf"});
  // -snl stores the symbolic link as a link instead of the file it points to.
  const fs::path link = Pack("link.7z", src, {"ok.txt", "link"}, {"-snl"});

  struct Case {
    fs::path archive;
    BitError error;
    std::string message_part;
  };
  const Case cases[] = {
      {dotdot, BitError::kUnsafeItem, "../x"},
      {deep, BitError::kUnsafeItem, "a/../../../x"},
      {drive, BitError::kUnsafeItem, "C:\\x"},
      {absolute, BitError::kUnsafeItem, (src / "x").string()},
      {link, BitError::kUnsafeItem, "link"},
  };
  for (const auto& c : cases) {
    // The output sits three folders below the box, so fs::is_empty(box) shows that not even the
    // parent folders were created.
    const fs::path box = testsupport::MakeTempDir("box");
    const fs::path out = box / "a" / "b" / "out";
    EXPECT_EQ(Extract(c.archive, out), c.error) << c.archive;
    // The message must name the offending item path.
    EXPECT_NE(last_message_.find(c.message_part), std::string::npos) << last_message_;
    EXPECT_TRUE(fs::is_empty(box)) << c.archive;
  }
  // A path escape from the temporary folder could have reached the filesystem root.
  EXPECT_FALSE(fs::exists("/x"));
  EXPECT_EQ(ReadText(src / "x"), "payload");
}

// A stop request ends an extraction under way; without one, the same archive extracts whole.
TEST_F(ArchiveTest, AStopRequestEndsTheExtraction) {
  const fs::path tree = MakeTree();
  // A 4 MiB file makes the extraction long enough to ask the stop request more than once.
  WriteText(tree / "big.bin", std::string(4 << 20, 'b'));
  const fs::path archive = Pack("big.7z", tree, {"."});
  bit7z::BitExtractor extractor(*library_, bit7z::BitFormat::SevenZip);
  int asked = 0;
  // The first call returns false and every later call returns true, so the stop arrives after work
  // has begun.
  extractor.setStopRequest([&] { return ++asked > 1; });
  try {
    extractor.extract(Win(archive), Win(work_ / "stopped"));
    ADD_FAILURE() << "extracted in spite of the stop";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.error(), BitError::kOperationFailed);
    EXPECT_STREQ(e.what(), "extraction stopped");
  }
  // The same extractor is reused with a request that never stops, showing that the earlier stop
  // left nothing behind that blocks a whole extraction.
  extractor.setStopRequest([] { return false; });
  ASSERT_NO_THROW(extractor.extract(Win(archive), Win(work_ / "whole")));
  EXPECT_EQ(ReadText(work_ / "whole" / "big.bin"), std::string(4 << 20, 'b'));
}

TEST_F(ArchiveTest, DamagedAndEncryptedArchivesFailWithTheirCode) {
  const fs::path src = work_ / "src";
  std::string data;
  // A large text with varying numbers, so the compressed copy still has a sizeable packed stream
  // to damage.
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 100003) + " ";
  WriteText(src / "data.txt", data);

  // Stored without compression, so byte 1000 falls inside the raw file data and only its checksum
  // can catch the change.
  const fs::path stored = Pack("stored.7z", src, {"data.txt"}, {"-mx0"});
  const fs::path crc = work_ / "crc.7z";
  fs::copy_file(stored, crc);
  {
    std::fstream f(crc, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('#');
  }
  const fs::path packed = Pack("packed.7z", src, {"data.txt"}, {"-mx5"});
  const fs::path broken_data = work_ / "broken_data.7z";
  fs::copy_file(packed, broken_data);
  {
    // Two bytes overwritten inside the compressed stream; the library may report this as a data
    // error or as a checksum error.
    std::fstream f(broken_data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x55');
    f.put('\xAA');
  }
  const fs::path truncated = work_ / "truncated.7z";
  fs::copy_file(packed, truncated);
  // Half the file size cuts off the header at the end of the archive.
  fs::resize_file(truncated, fs::file_size(packed) / 2);
  const fs::path encrypted = Pack("encrypted.7z", src, {"data.txt"}, {"-psecret"});
  // -mhe=on also encrypts the headers, so even listing the items needs the password.
  const fs::path encrypted_headers = Pack("encrypted_headers.7z", src, {"data.txt"}, {"-psecret", "-mhe=on"});
  // Plain, uncompressed headers are required by MakeMethodUnknown, which searches the header's raw
  // bytes.
  const fs::path unsupported = Pack("unsupported.7z", src, {"data.txt"}, {"-mx0", "-mhc=off"});
  MakeMethodUnknown(unsupported);
  const fs::path not_archive = work_ / "not.7z";
  WriteText(not_archive, "this is no archive");

  struct Case {
    fs::path archive;
    std::wstring password;
    std::vector<BitError> errors;  // what the library may say for this damage
  };
  const Case cases[] = {
      {crc, L"", {BitError::kCrcError}},
      {broken_data, L"", {BitError::kDataError, BitError::kCrcError}},
      {truncated, L"", {BitError::kUnexpectedEnd}},
      {encrypted, L"", {BitError::kPasswordRequired}},
      {encrypted_headers, L"", {BitError::kPasswordRequired}},
      {encrypted, L"wrong", {BitError::kWrongPassword}},
      {encrypted_headers, L"wrong", {BitError::kWrongPassword}},
      {unsupported, L"", {BitError::kUnsupportedMethod}},
      {not_archive, L"", {BitError::kNotAnArchive}},
      {work_ / "absent.7z", L"", {BitError::kCannotOpenArchive}},
  };
  for (const auto& c : cases) {
    const auto error = Extract(c.archive, work_ / "out", c.password);
    // Every case must fail; the code then has to be one of those listed for its kind of damage.
    ASSERT_TRUE(error) << c.archive;
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), *error), c.errors.end())
        << c.archive << ": " << static_cast<int>(*error) << " " << last_message_;
    EXPECT_FALSE(last_message_.empty());
  }
  // With the right password, both encrypted forms extract to the original data.
  for (const auto& archive : {encrypted, encrypted_headers}) {
    const fs::path out = work_ / ("ok-" + archive.stem().string());
    ASSERT_FALSE(Extract(archive, out, L"secret")) << last_message_;
    EXPECT_EQ(ReadText(out / "data.txt"), data);
  }
}

}  // namespace
