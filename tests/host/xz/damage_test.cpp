// Hand-made and damaged streams: each row gives the bytes and the one message
// the decoder must report; truncations of a real stream; the heap after the
// call; running out of heap.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "kovra/address_table.h"
#include "lzma_symbols.h"
#include "kovra/xz.h"
#include "xz/xz_decoder.h"

namespace kovra::xz_test {
namespace {

const Bytes plain_text = {'K', 'o', 'v', 'r', 'a', ' ', 'b', 'o', 'o', 't', '\n'};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The payload's own Block Header shape: ARM filter, LZMA2, dictionary byte 26.
const Bytes arm_body = {0x01, 0x07, 0x00, 0x21, 0x01, 0x1a};

// A valid stream with one stored block, returned in pieces so rows can
// damage one piece and keep the others.
struct Pieces {
  Bytes header, block_header, data, check, index, footer;
  Bytes join() const { return cat({header, block_header, data, check, index, footer}); }
};

Pieces valid_pieces(const Bytes& body = lzma2_only_body(), const Bytes& plain = plain_text) {
  Pieces p;
  p.header = stream_header(0, 1);
  p.block_header = block_header(body);
  p.data = stored_lzma2(plain);
  while (p.data.size() % 4 != 0) p.data.push_back(0);
  put_le32(p.check, reference_crc32(plain.data(), plain.size()));
  const uint64_t unpadded = p.block_header.size() + stored_lzma2(plain).size() + 4;
  p.index = index_field({{unpadded, plain.size()}});
  p.footer = stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 1);
  return p;
}

Bytes with_piece(std::function<void(Pieces&)> change) {
  Pieces p = valid_pieces();
  change(p);
  return p.join();
}

// A stream with one block around the given LZMA2 data, its index built from
// the plain bytes that data must decode to.
Bytes around_lzma2(const Bytes& lzma2, const Bytes& plain = {}, uint8_t dict = 0) {
  return hand_stream({{lzma2_only_body(dict), lzma2, plain}}, 1);
}

// Smallest compressed chunk with output: dictionary reset, properties 93,
// five start bytes and the one byte that the normalisation after the last
// bit reads; all zero, they decode to the literal 0x00.
Bytes tiny_lzma_chunk(uint8_t control = 0xe0, uint8_t packed_low = 5,
                      Bytes start = {0, 0, 0, 0, 0, 0}, uint8_t props = 93) {
  Bytes b = {control, 0x00, 0x00, 0x00, packed_low};
  if (control >= 0xc0) b.push_back(props);
  b.insert(b.end(), start.begin(), start.end());
  return b;
}

struct DamageRow {
  const char* name;
  Bytes input;
  const char* message;  // nullptr: success
  Bytes plain = {};     // expected output on success
};

std::vector<DamageRow> damage_rows() {
  std::vector<DamageRow> rows;
  const Bytes fixed = {0x00};
  // Stream Header.
  rows.push_back({"shorter than 12 bytes, wrong magic", Bytes{1, 2, 3, 4, 5}, msg_corrupt});
  rows.push_back({"empty input", Bytes{}, msg_corrupt});
  rows.push_back({"12 bytes, wrong first byte", Bytes(12, 0x00), msg_not_xz});
  rows.push_back({"magic differs in byte 5", with_piece([](Pieces& p) { p.header[5] = 1; }),
                  msg_not_xz});
  rows.push_back({"stream flags CRC32 wrong",
                  with_piece([](Pieces& p) { p.header = stream_header(0, 1, false); }),
                  msg_corrupt});
  rows.push_back({"stream flags byte 0 set",
                  with_piece([](Pieces& p) { p.header = stream_header(1, 1); }), msg_unsupported});
  rows.push_back({"check CRC64", with_piece([](Pieces& p) { p.header = stream_header(0, 4); }),
                  msg_unsupported});
  rows.push_back({"check CRC64, CRC32 wrong",
                  with_piece([](Pieces& p) { p.header = stream_header(0, 4, false); }),
                  msg_corrupt});
  rows.push_back({"check type 2 (reserved)",
                  with_piece([](Pieces& p) { p.header = stream_header(0, 2); }), msg_unsupported});
  rows.push_back({"check type above 15",
                  with_piece([](Pieces& p) { p.header = stream_header(0, 16); }), msg_unsupported});
  // Block Header.
  rows.push_back({"block header CRC32 wrong",
                  with_piece([](Pieces& p) { p.block_header = block_header(lzma2_only_body(), false); }),
                  msg_corrupt});
  rows.push_back({"block flags reserved bit",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x02, 0x21, 0x01, 0x00}); }),
                  msg_unsupported});
  rows.push_back({"compressed size 80 00",
                  with_piece([](Pieces& p) {
                    p.block_header = block_header({0x40, 0x80, 0x00, 0x21, 0x01, 0x00});
                  }),
                  msg_corrupt});
  rows.push_back({"compressed size runs to the header end",
                  with_piece([](Pieces& p) {
                    p.block_header = block_header({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
                  }),
                  msg_corrupt});
  rows.push_back({"uncompressed size of nine bytes with bit 7 set",
                  with_piece([](Pieces& p) {
                    p.block_header = block_header({0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0x81, 0x21, 0x01, 0x00});
                  }),
                  msg_corrupt});
  rows.push_back({"two filters, one byte left",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x41, 0x05}); }),
                  msg_unsupported});
  for (uint8_t id : {0x04, 0x08, 0x87}) {
    rows.push_back({"first filter not ARM",
                    with_piece([id](Pieces& p) {
                      p.block_header = block_header({0x01, id, 0x00, 0x21, 0x01, 0x1a});
                    }),
                    msg_unsupported});
  }
  rows.push_back({"ARM filter with a start offset",
                  with_piece([](Pieces& p) {
                    p.block_header = block_header({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x1a});
                  }),
                  msg_unsupported});
  // Only this byte is wrong: a decoder that skipped it would find LZMA2 next.
  rows.push_back({"ARM filter with Size of Properties 1",
                  valid_pieces({0x01, 0x07, 0x01, 0x21, 0x01, 0x1a}).join(), msg_unsupported});
  rows.push_back({"one byte left for the last filter",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x40, 0x05}); }),
                  msg_corrupt});
  rows.push_back({"no byte for the dictionary",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x00, 0x21, 0x01}); }),
                  msg_corrupt});
  rows.push_back({"last filter not LZMA2",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x00, 0x22, 0x01, 0x00}); }),
                  msg_unsupported});
  rows.push_back({"LZMA2 properties size 2",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x00, 0x21, 0x02, 0x00, 0x00}); }),
                  msg_unsupported});
  rows.push_back({"dictionary byte 40",
                  with_piece([](Pieces& p) { p.block_header = block_header(lzma2_only_body(40)); }),
                  msg_unsupported});
  rows.push_back({"dictionary byte 39 (3 GiB)",
                  hand_stream({{lzma2_only_body(39), stored_lzma2(plain_text), plain_text}}, 1),
                  nullptr, plain_text});
  rows.push_back({"header padding not zero",
                  with_piece([](Pieces& p) {
                    p.block_header = block_header({0x00, 0x21, 0x01, 0x00, 0x00, 0x01});
                  }),
                  msg_unsupported});
  {
    // The payload's header with padding byte 01, under a new and the old CRC32.
    Pieces good = valid_pieces(arm_body);
    Bytes changed = good.block_header;
    changed[7] = 0x01;
    rows.push_back({"payload header, padding 01, new CRC32",
                    with_piece([](Pieces& p) {
                      p.block_header = block_header({0x01, 0x07, 0x00, 0x21, 0x01, 0x1a, 0x01});
                    }),
                    msg_unsupported});
    rows.push_back({"payload header, padding 01, old CRC32",
                    with_piece([changed](Pieces& p) { p.block_header = changed; }), msg_corrupt});
    rows.push_back({"payload header accepted", good.join(), nullptr, plain_text});
  }
  // Declared sizes.
  {
    const uint64_t csize = stored_lzma2(plain_text).size();
    auto sized = [&](uint64_t c, uint64_t u) {
      Bytes body = {0xc0};
      put_multibyte(body, c);
      put_multibyte(body, u);
      body.insert(body.end(), {0x21, 0x01, 0x00});
      Pieces p = valid_pieces(body);
      return p;
    };
    Pieces right = sized(csize, plain_text.size());
    rows.push_back({"declared sizes right", right.join(), nullptr, plain_text});
    rows.push_back({"compressed size one less", sized(csize - 1, plain_text.size()).join(),
                    msg_corrupt});
    rows.push_back({"compressed size one more", sized(csize + 1, plain_text.size()).join(),
                    msg_corrupt});
    rows.push_back({"uncompressed size one less", sized(csize, plain_text.size() - 1).join(),
                    msg_corrupt});
    rows.push_back({"uncompressed size one more", sized(csize, plain_text.size() + 1).join(),
                    msg_corrupt});
  }
  // Padding, check, index, footer.
  rows.push_back({"block padding not zero",
                  with_piece([](Pieces& p) { p.data.back() = 1; }), msg_corrupt});
  rows.push_back({"check byte wrong", with_piece([](Pieces& p) { p.check[3] ^= 0x40; }),
                  msg_corrupt});
  rows.push_back({"index: two records for one block",
                  with_piece([](Pieces& p) {
                    p.index = index_field({{28, 11}, {28, 11}});
                    p.footer = stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 1);
                  }),
                  msg_corrupt});
  rows.push_back({"index: malformed integer",
                  with_piece([](Pieces& p) {
                    p.index = {0x00, 0x01, 0x80, 0x00};
                    put_le32(p.index, reference_crc32(p.index.data(), 4));
                  }),
                  msg_corrupt});
  rows.push_back({"index padding not zero",
                  with_piece([](Pieces& p) {
                    p.index[p.index.size() - 5] = 1;
                    for (int i = 0; i < 4; ++i) p.index.pop_back();  // the old CRC32
                    put_le32(p.index, reference_crc32(p.index.data(), p.index.size()));
                  }),
                  msg_corrupt});
  {
    const Pieces v = valid_pieces();
    const uint64_t unpadded = v.block_header.size() + stored_lzma2(plain_text).size() + 4;
    rows.push_back({"index: unpadded size off by 4",
                    with_piece([unpadded](Pieces& p) { p.index = index_field({{unpadded + 4, 11}}); }),
                    msg_corrupt});
    rows.push_back({"index: uncompressed size off by 1",
                    with_piece([unpadded](Pieces& p) { p.index = index_field({{unpadded, 12}}); }),
                    msg_corrupt});
  }
  rows.push_back({"index CRC32 wrong", with_piece([](Pieces& p) { p.index.back() ^= 1; }),
                  msg_corrupt});
  rows.push_back({"footer not YZ", with_piece([](Pieces& p) { p.footer[11] = 0x59; }),
                  msg_corrupt});
  rows.push_back({"footer CRC32 wrong",
                  with_piece([](Pieces& p) { p.footer = stream_footer(1, 1, false); }), msg_corrupt});
  rows.push_back({"footer backward size wrong",
                  with_piece([](Pieces& p) { p.footer = stream_footer(2, 1); }), msg_corrupt});
  rows.push_back({"footer check type differs",
                  with_piece([](Pieces& p) { p.footer = stream_footer(1, 0); }), msg_corrupt});
  rows.push_back({"footer flags byte 0 set",
                  with_piece([](Pieces& p) {
                    Bytes body;
                    put_le32(body, 1);
                    body.push_back(1);
                    body.push_back(1);
                    p.footer.clear();
                    put_le32(p.footer, reference_crc32(body.data(), body.size()));
                    p.footer.insert(p.footer.end(), body.begin(), body.end());
                    p.footer.push_back(0x59);
                    p.footer.push_back(0x5a);
                  }),
                  msg_corrupt});
  rows.push_back({"no blocks", cat({stream_header(0, 1), index_field({}), stream_footer(1, 1)}),
                  nullptr});
  rows.push_back({"no blocks, check None",
                  cat({stream_header(0, 0), index_field({}), stream_footer(1, 0)}), nullptr});
  // LZMA2 chunks.
  rows.push_back({"LZMA2 end byte alone", around_lzma2({0x00}), nullptr});
  rows.push_back({"ARM block, LZMA2 end byte alone",
                  hand_stream({{arm_body, {0x00}, {}}}, 1), nullptr});
  for (uint8_t first : {0x02, 0x80, 0xa0, 0xc0, 0x03, 0x7f}) {
    rows.push_back({"first chunk without dictionary reset",
                    around_lzma2(cat({{first, 0x00, 0x00, 0x00, 0x04, 0x5d}, Bytes(6, 0)})),
                    msg_corrupt});
  }
  for (uint8_t control : {0x03, 0x7f}) {
    rows.push_back({"invalid control byte after a reset",
                    around_lzma2(cat({stored_lzma2({1, 2}), {control, 0, 0}}), {1, 2}), msg_corrupt});
  }
  for (uint8_t second : {0x80, 0xa0}) {
    Bytes data = stored_lzma2({7});
    data.pop_back();
    data = cat({data, {second, 0x00, 0x00, 0x00, 0x04}, Bytes(5, 0), {0x00}});
    rows.push_back({"compressed chunk needs properties after a stored reset", around_lzma2(data, {7, 0}),
                    msg_corrupt});
  }
  {
    Bytes data = stored_lzma2({0, 0});
    data.pop_back();
    data = cat({data, tiny_lzma_chunk(0xc0), {0x00}});
    rows.push_back({"stored reset then 0xC0", around_lzma2(data, {0, 0, 0}), nullptr, {0, 0, 0}});
  }
  rows.push_back({"tiny chunk 0xE0", around_lzma2(cat({tiny_lzma_chunk(0xe0), {0x00}}), {0}),
                  nullptr, {0}});
  rows.push_back({"tiny chunk 0xFF", around_lzma2(cat({tiny_lzma_chunk(0xff), {0x00}}), {0}),
                  msg_corrupt});  // declares 2^20 + 1 bytes, the data ends sooner
  rows.push_back({"tiny chunk then 0x80 one more byte",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0), {0x80, 0x00, 0x00, 0x00, 0x05},
                                    Bytes(6, 0), {0x00}}),
                               {0, 0}),
                  nullptr, {0, 0}});
  rows.push_back({"packed size 4", around_lzma2(cat({tiny_lzma_chunk(0xe0, 3, {0, 0, 0, 0}), {0x00}})),
                  msg_corrupt});
  rows.push_back({"packed size 5: start bytes only, a literal needs one more",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 4, {0, 0, 0, 0, 0}), {0x00}}), {0}),
                  msg_corrupt});
  {
    // A chunk of packed size 5 holds only its start bytes. Behind a chunk
    // whose zero literals trained the model, its four zero bytes decode
    // without a further input byte.
    SymbolEncoder trainer;
    for (int i = 0; i < 64; ++i) trainer.literal(0);
    const Bytes data =
        cat({trainer.chunk(), {0x80, 0x00, 0x03, 0x00, 0x04}, Bytes(5, 0), {0x00}});
    rows.push_back({"packed size 5: start bytes only, behind a trained model",
                    around_lzma2(data, Bytes(68, 0)), nullptr, Bytes(68, 0)});
  }
  rows.push_back({"one packed byte left over",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 6, {0, 0, 0, 0, 0, 0, 0}), {0x00}}), {0}),
                  msg_corrupt});
  rows.push_back({"chunk ends with code not 0",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0, 0, 0, 0, 1, 0}), {0x00}}), {0}),
                  msg_corrupt});
  rows.push_back({"first start byte is not examined",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0xff, 0, 0, 0, 0, 0}), {0x00}}), {0}),
                  nullptr, {0}});
  for (uint8_t props : {225, 224, 82}) {
    rows.push_back({"properties rejected",
                    around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0, 0, 0, 0, 0, 0}, props), {0x00}}), {0}),
                    msg_corrupt});
  }
  for (uint8_t props : {36, 184, 0}) {
    rows.push_back({"properties accepted",
                    around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0, 0, 0, 0, 0, 0}, props), {0x00}}), {0}),
                    nullptr, {0}});
  }
  rows.push_back({"LZMA2 data ends without its end byte", around_lzma2(stored_lzma2({5}), {5}),
                  nullptr, {5}});
  {
    Bytes data = stored_lzma2({5});
    data.pop_back();  // no end byte: the block's padding and check follow
    rows.push_back({"LZMA2 end byte missing", around_lzma2(data, {5}), msg_corrupt});
  }
  return rows;
}

TEST(XzDamage, EachFaultGetsItsMessage) {
  for (const DamageRow& row : damage_rows()) {
    SCOPED_TRACE(::testing::Message() << row.name << ": " << hex(row.input));
    const uint32_t room = static_cast<uint32_t>(row.plain.size()) + 64;
    const UnpackResult r = unpack(row.input, room);
    if (row.message == nullptr) {
      EXPECT_EQ(r.result, 0);
      EXPECT_TRUE(r.messages.empty()) << r.messages[0];
      EXPECT_EQ(r.written, row.plain.size());
      EXPECT_TRUE(std::equal(row.plain.begin(), row.plain.end(), r.output.begin()));
    } else {
      EXPECT_EQ(r.result, -1);
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.messages[0], row.message);
    }
    EXPECT_EQ(address_of<uint32_t>(AddressSlot::heap_live_count), 0u);
    EXPECT_EQ(address_of<uintptr_t>(AddressSlot::heap_cursor),
              address_of<uintptr_t>(AddressSlot::heap_start));
  }
}

// Every proper prefix of a real stream (ARM filter, CRC32, several chunks)
// is cut short somewhere: header, chunk header, start bytes, chunk data,
// check, index or footer.
TEST(XzDamage, TruncationAtEveryOffsetIsCorrupt) {
  const Bytes plain = arm_code_like(3000, 21);
  EncodeOptions o;
  o.arm_filter = true;
  const Bytes xz = encode(plain, o);
  for (size_t cut = 0; cut < xz.size(); ++cut) {
    SCOPED_TRACE(cut);
    const UnpackResult r = unpack(Bytes(xz.begin(), xz.begin() + cut), 4096);
    EXPECT_EQ(r.result, -1);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], msg_corrupt);
  }
  const UnpackResult whole = unpack(xz, 4096);
  EXPECT_EQ(whole.result, 0);
}

TEST(XzDamage, RunsOutOfHeapWhenShrunken) {
  alignas(16) static uint8_t small_heap[0x10000];
  const uintptr_t base = reinterpret_cast<uintptr_t>(small_heap);
  const Bytes xz = valid_pieces().join();
  auto round8 = [](uint32_t v) { return (v + 7) & ~7u; };
  // Blocks are 8-byte aligned and the last must end below the heap's end.
  const uint32_t needed = round8(round8(sizeof(xz::XzStreamState)) + sizeof(xz::BranchFilterState)) +
                          sizeof(xz::Lzma2State) + 1;
  struct Row {
    const char* name;
    uint32_t size;
    bool first_refused;
  } const rows[] = {
      {"no room for the stream state", 512, true},
      {"room for stream and filter, not LZMA2", 2048, false},
      {"one byte short of everything", needed - 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_heap(base, base + row.size);
    const UnpackResult r = unpack(xz, 64);
    EXPECT_EQ(r.result, -1);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], msg_no_memory);
    EXPECT_EQ(address_of<uint32_t>(AddressSlot::heap_live_count), 0u);
    EXPECT_EQ(address_of<uintptr_t>(AddressSlot::heap_cursor),
              row.first_refused ? base + row.size : base);
  }
  use_heap(base, base + needed);
  EXPECT_EQ(unpack(xz, 64).result, 0) << "just enough heap";
  use_default_heap();
}

// The decoder's records fit the heap with a good margin.
TEST(XzDamage, RecordsLeaveHeapRoom) {
  alignas(16) static uint8_t heap[0x10000];
  const uintptr_t base = reinterpret_cast<uintptr_t>(heap);
  const Bytes xz = valid_pieces().join();
  use_heap(base, base + 40 * 1024);
  EXPECT_EQ(unpack(xz, 64).result, 0);
  use_default_heap();
}

// Stored chunks move their bytes with an overlap-safe copy: decoding in
// place, with the output starting just below the input, still gives the
// plain bytes.
TEST(XzDamage, StoredChunkOverlappingOutput) {
  const Bytes plain = random_bytes(5000, 22);
  const Bytes xz = hand_stream({{lzma2_only_body(), stored_lzma2(plain), plain}}, 1);
  Bytes buffer(8192 + xz.size(), 0);
  std::copy(xz.begin(), xz.end(), buffer.begin() + 8);
  prepare_heap();
  uint32_t written = 0;
  ASSERT_EQ(xz_unpack(buffer.data() + 8, static_cast<uint32_t>(xz.size()), buffer.data(), 5000,
                      nullptr, &written),
            0);
  EXPECT_EQ(written, 5000u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

}  // namespace
}  // namespace kovra::xz_test
