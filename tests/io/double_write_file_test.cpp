// The double-write file on its own: a staged copy that is never committed leaves the copy in
// force readable whole (also across a reopen), a commit that fails past its header write
// leaves no later stage or cut able to touch what the header on disk names, damage is told
// from a copy that never was, a copy written before page 0's token is read without one,
// and a copy of the oldest version is still read for its torn-page repair.
#include "io/double_write_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "io/file_events.h"
#include "support/temp_dir.h"
#include "util/binary_codec.h"
#include "util/crc32.h"

namespace norvane::io {
namespace {

namespace layout = double_write_layout;
using State = DoubleWriteFile::State;
constexpr uint64_t kOwner = 0x1234'5678'9abc;

using Image = std::array<uint8_t, kPageSize>;

// Page 0's tokens before and after flush `flush`, as a copy names them.
DoubleWriteFile::Stamp stamp_of(uint64_t flush) { return {flush, 0x7000 + flush - 1, 0x7000 + flush}; }

Image image_of(uint32_t page, uint64_t flush) {
  Image image{};
  image.fill(static_cast<uint8_t>(page * 7 + flush));
  return image;
}

class DoubleWriteFileTest : public ::testing::Test {
 protected:
  // Stages the copy of flush `flush` with images of `copied` and CRCs of `fresh`.
  static void stage(DoubleWriteFile& file, uint64_t flush, const std::vector<uint32_t>& copied,
                    const std::vector<uint32_t>& fresh, std::vector<Image>& images) {
    images.clear();
    for (uint32_t page : copied) images.push_back(image_of(page, flush));
    for (uint32_t page : fresh) images.push_back(image_of(page, flush));
    std::vector<PageCache::Dirty> c, f;
    for (size_t i = 0; i < copied.size(); ++i) c.push_back({copied[i], PageRank::Leaf, images[i].data()});
    for (size_t i = 0; i < fresh.size(); ++i) f.push_back({fresh[i], PageRank::Leaf, images[copied.size() + i].data()});
    ASSERT_TRUE(file.stage(kOwner, stamp_of(flush), c, f).has_value());
  }

  // What a read finds must be flush `flush` whole, with exactly these pages.
  void expect_whole(uint64_t flush, const std::vector<uint32_t>& copied, const std::vector<uint32_t>& fresh) {
    auto file = DoubleWriteFile::open(path_);
    ASSERT_TRUE(file.has_value());
    auto contents = file->read(kOwner);
    ASSERT_TRUE(contents.has_value());
    ASSERT_EQ(contents->state, State::Whole) << "flush " << flush;
    EXPECT_EQ(contents->version, layout::kVersion);
    EXPECT_EQ(contents->flush, flush);
    EXPECT_EQ(contents->token_before, stamp_of(flush).token_before);
    EXPECT_EQ(contents->token_after, stamp_of(flush).token_after);
    std::vector<uint32_t> got_copied, got_fresh;
    for (const auto& e : contents->copied) got_copied.push_back(e.page);
    for (const auto& e : contents->fresh) got_fresh.push_back(e.page);
    EXPECT_EQ(got_copied, copied);
    EXPECT_EQ(got_fresh, fresh);
    ASSERT_EQ(contents->images.size(), copied.size());
    for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(contents->images[i], image_of(copied[i], flush));
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(contents->fresh[i].crc, util::crc32(image_of(fresh[i], flush)));
  }

  std::vector<uint8_t> bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_bytes(const std::vector<uint8_t>& b) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  norvane::testing::TempDir dir_;
  std::string path_ = dir_.file("db.nvx.dwb");
};

TEST_F(DoubleWriteFileTest, AStagedCopyNeverTouchesTheCopyInForce) {
  // Regions of every size, smaller and larger than the one in force, so that they go both
  // before and behind it; every other flush reopens the file, which finds the region in
  // force from the header alone.
  struct Flush {
    std::vector<uint32_t> copied, fresh;
  };
  const std::vector<Flush> flushes = {
      {{0, 3, 4}, {100}}, {{0}, {}}, {{0, 1, 2, 5, 6, 7, 8}, {101, 102}}, {{0, 9}, {}}, {{0, 1}, {103, 104, 105}},
      {{0, 2, 3, 4, 5}, {}},
  };
  std::optional<DoubleWriteFile> file;
  file.emplace(*DoubleWriteFile::create(path_));
  std::vector<Image> images;
  for (size_t i = 0; i < flushes.size(); ++i) {
    const uint64_t flush = i + 1;
    if (i % 2 == 1) file.emplace(*DoubleWriteFile::open(path_));
    stage(*file, flush, flushes[i].copied, flushes[i].fresh, images);
    // A crash between the stage and the commit: the copy before it is still whole.
    if (i > 0) expect_whole(flush - 1, flushes[i - 1].copied, flushes[i - 1].fresh);
    ASSERT_TRUE(file->commit().has_value());
    expect_whole(flush, flushes[i].copied, flushes[i].fresh);
  }
}

TEST_F(DoubleWriteFileTest, DamageIsToldFromACopyThatNeverWas) {
  {
    auto file = DoubleWriteFile::create(path_);
    ASSERT_TRUE(file.has_value());
    std::vector<Image> images;
    stage(*file, 7, {0, 3}, {100}, images);
    ASSERT_TRUE(file->commit().has_value());
  }
  const std::vector<uint8_t> good = bytes();
  const uint64_t region = util::load_le<uint64_t>(good.data() + layout::kRegionAt);
  const uint64_t first_image = region + kPageSize;  // three directory entries fit one page
  struct Case {
    const char* name;
    uint64_t at;  // the byte changed
    State state;
    bool directory_known;
    uint32_t version;
  };
  const Case cases[] = {
      {"an image", first_image + 100, State::Damaged, true, layout::kVersion},
      {"the directory", region + layout::kEntryCrcAt, State::Damaged, false, layout::kVersion},
      {"the header's owner", layout::kOwnerAt, State::Unwritten, false, 0},
      {"the magic", 0, State::Unwritten, false, 0},
      {"the version", layout::kVersionAt, State::Foreign, false, layout::kVersion ^ 0xff},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> changed = good;
    changed[c.at] ^= 0xff;
    write_bytes(changed);
    auto contents = DoubleWriteFile::open(path_)->read(kOwner);
    ASSERT_TRUE(contents.has_value()) << c.name;
    EXPECT_EQ(contents->state, c.state) << c.name;
    EXPECT_EQ(contents->directory_known, c.directory_known) << c.name;
    EXPECT_EQ(contents->version, c.version) << c.name;
    EXPECT_TRUE(contents->images.empty()) << c.name;
  }
  write_bytes(good);
  auto foreign = DoubleWriteFile::open(path_)->read(kOwner + 1);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->state, State::Foreign);
}

// Records where the copy's writes land, and refuses the `refuse_at`-th call made on it.
class CopyCalls : public FileEvents {
 public:
  explicit CopyCalls(int refuse_at) : refuse_at_(refuse_at) { set_file_events(this); }
  ~CopyCalls() override { set_file_events(nullptr); }
  int entering(FileCall, const std::string&) override { return calls_++ == refuse_at_ ? EIO : 0; }
  void wrote(const std::string&, uint64_t offset, std::span<const uint8_t> bytes) override {
    writes.push_back({offset, bytes.size()});
  }
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // offset, length

 private:
  int refuse_at_;
  int calls_ = 0;
};

TEST_F(DoubleWriteFileTest, ACommitThatFailsPastItsHeaderWriteKeepsBothRegionsInForce) {
  // A commit's calls: the region's sync, the header's write, the header's sync.
  struct Case {
    const char* name;
    int refused_call;
    uint64_t header_flush;  // the flush the header on disk names afterwards
  };
  const Case cases[] = {
      {"the header's write", 1, 1},
      {"the header's sync", 2, 2},
  };
  for (const auto& c : cases) {
    auto file = DoubleWriteFile::create(path_);
    ASSERT_TRUE(file.has_value()) << c.name;
    std::vector<Image> images;
    stage(*file, 1, {0, 5}, {}, images);
    ASSERT_TRUE(file->commit().has_value()) << c.name;
    stage(*file, 2, {0, 6}, {}, images);
    {
      CopyCalls calls(c.refused_call);
      ASSERT_FALSE(file->commit().has_value()) << c.name;
    }
    // The region the header on disk names, which a crash now would leave to the open.
    const std::vector<uint8_t> on_disk = bytes();
    ASSERT_EQ(util::load_le<uint64_t>(on_disk.data() + layout::kFlushAt), c.header_flush) << c.name;
    const uint64_t named_at = util::load_le<uint64_t>(on_disk.data() + layout::kRegionAt);
    const uint64_t named_end = named_at + kPageSize + 2 * kPageSize;  // a directory page, two images
    // Room is given back after flushes: never what the header on disk may name.
    for (const bool keep_previous : {true, false}) file->give_back(keep_previous);
    ASSERT_GE(bytes().size(), named_end) << c.name;
    // The next flush, of the same size as the one that failed, stages elsewhere.
    CopyCalls calls(-1);
    stage(*file, 3, {0, 7}, {}, images);
    ASSERT_FALSE(calls.writes.empty()) << c.name;
    for (const auto& [offset, length] : calls.writes) {
      EXPECT_TRUE(offset + length <= named_at || offset >= named_end)
          << c.name << ": wrote " << length << " bytes at " << offset << " over the region at " << named_at;
    }
    ASSERT_TRUE(file->commit().has_value()) << c.name;
    expect_whole(3, {0, 7}, {});
  }
}

// A copy written before page 0's token (version 2) is read as it was, naming no token, and
// a flush staged over it leaves it whole until its own commit.
TEST_F(DoubleWriteFileTest, ACopyWrittenBeforeTheTokenIsReadWithoutOne) {
  {
    auto file = DoubleWriteFile::create(path_);
    ASSERT_TRUE(file.has_value());
    std::vector<Image> images;
    stage(*file, 4, {0, 3}, {100}, images);
    ASSERT_TRUE(file->commit().has_value());
  }
  // The same header as version 2 wrote it: no tokens, the two CRCs where the tokens are now.
  std::vector<uint8_t> bytes_v2 = bytes();
  const uint32_t directory_crc = util::load_le<uint32_t>(bytes_v2.data() + layout::kDirectoryCrcAt);
  std::fill(bytes_v2.begin() + layout::kTokenBeforeAt, bytes_v2.begin() + layout::kHeaderBytes, 0);
  util::store_le(bytes_v2.data() + layout::kVersionAt, layout::kVersion2);
  util::store_le(bytes_v2.data() + layout::kV2DirectoryCrcAt, directory_crc);
  util::store_le(bytes_v2.data() + layout::kV2HeaderCrcAt,
                 util::crc32(std::span<const uint8_t>(bytes_v2).first(layout::kV2HeaderCrcAt)));
  write_bytes(bytes_v2);
  auto file = DoubleWriteFile::open(path_);
  ASSERT_TRUE(file.has_value());
  auto read_back = [&] {
    auto contents = DoubleWriteFile::open(path_)->read(kOwner);
    EXPECT_TRUE(contents.has_value());
    return contents.value_or(DoubleWriteFile::Contents{});
  };
  const auto v2 = read_back();
  EXPECT_EQ(v2.state, State::Whole);
  EXPECT_EQ(v2.version, layout::kVersion2);
  EXPECT_EQ(v2.flush, 4u);
  EXPECT_EQ(v2.token_before, 0u);
  EXPECT_EQ(v2.token_after, 0u);
  ASSERT_EQ(v2.images.size(), 2u);
  EXPECT_EQ(v2.images[1], image_of(3, 4));
  std::vector<Image> images;
  stage(*file, 5, {0, 3, 4}, {}, images);
  EXPECT_EQ(read_back().state, State::Whole) << "the staged flush went over the copy in force";
  ASSERT_TRUE(file->commit().has_value());
  expect_whole(5, {0, 3, 4}, {});
}

// A copy as the older version wrote it: header, directory, images from the next page on.
std::vector<uint8_t> version1_copy(uint64_t owner, uint64_t sequence, const std::vector<uint32_t>& pages) {
  const size_t directory_end = layout::kV1HeaderBytes + pages.size() * layout::kEntryBytes;
  const size_t images_at = (directory_end + kPageSize - 1) / kPageSize * kPageSize;
  std::vector<uint8_t> out(images_at + pages.size() * kPageSize, 0);
  std::copy(layout::kMagic.begin(), layout::kMagic.end(), out.begin());
  util::store_le(out.data() + layout::kVersionAt, layout::kVersion1);
  util::store_le(out.data() + layout::kOwnerAt, owner);
  util::store_le(out.data() + layout::kFlushAt, sequence);
  util::store_le(out.data() + layout::kV1CountAt, static_cast<uint32_t>(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    const Image image = image_of(pages[i], sequence);
    uint8_t* entry = out.data() + layout::kV1HeaderBytes + i * layout::kEntryBytes;
    util::store_le(entry + layout::kEntryPageAt, pages[i]);
    util::store_le(entry + layout::kEntryCrcAt, util::crc32(image));
    std::copy(image.begin(), image.end(), out.begin() + static_cast<std::ptrdiff_t>(images_at + i * kPageSize));
  }
  // The CRC over the header, its own field zero, and the directory.
  util::store_le(out.data() + layout::kV1CrcAt, util::crc32(std::span<const uint8_t>(out).first(directory_end)));
  return out;
}

TEST_F(DoubleWriteFileTest, AnOlderVersionsCopyIsReadForItsTornPages) {
  const std::vector<uint32_t> pages = {4, 9, 12};
  const std::vector<uint8_t> whole = version1_copy(kOwner, 5, pages);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint64_t owner;
    State state;
  };
  std::vector<uint8_t> cut = whole;
  cut.resize(cut.size() - 1);
  std::vector<uint8_t> bad_directory = whole;
  bad_directory[layout::kV1HeaderBytes + layout::kEntryBytes] ^= 1;
  std::vector<uint8_t> bad_image = whole;
  bad_image[bad_image.size() - 1] ^= 1;
  const Case cases[] = {
      {"whole", whole, kOwner, State::Whole},
      {"another database's", whole, kOwner + 1, State::Foreign},
      {"cut short", cut, kOwner, State::Unwritten},
      {"a damaged directory", bad_directory, kOwner, State::Unwritten},
      {"a damaged image", bad_image, kOwner, State::Unwritten},
  };
  for (const auto& c : cases) {
    write_bytes(c.file);
    auto contents = DoubleWriteFile::open(path_)->read(c.owner);
    ASSERT_TRUE(contents.has_value()) << c.name;
    EXPECT_EQ(contents->version, layout::kVersion1) << c.name;
    EXPECT_EQ(contents->state, c.state) << c.name;
    if (c.state != State::Whole) {
      EXPECT_TRUE(contents->images.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(contents->flush, 5u);
    ASSERT_EQ(contents->copied.size(), pages.size());
    ASSERT_EQ(contents->images.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(contents->copied[i].page, pages[i]);
      EXPECT_EQ(contents->images[i], image_of(pages[i], 5));
    }
  }
}

}  // namespace
}  // namespace norvane::io
