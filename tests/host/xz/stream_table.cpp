// See stream_table.h. The rows are grouped as the decoder meets them:
// container faults, LZMA2 chunks, LZMA symbols, then real streams. Host only.
#include "stream_table.h"

#include <functional>
#include <tuple>

#include "harness.h"
#include "lzma_symbols.h"

namespace kovra::xz_test {
namespace {

// Builds the tables of .xz inputs with the result, message and bytes expected from the decoder.
// Damage rows start from a small valid stream and change a piece or its LZMA2 data; symbol rows
// run a SymbolEncoder and wrap its chunk in a stream; the remaining cases encode generated data,
// then cut it, extend it or vary the output room. The private row types hold what differs, and the
// public functions turn rows into StreamCase values with a name and a room. stream_table() joins
// the six groups in one list.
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
  // The fields stand in stream order, which join() relies on. Replacing one does not update the
  // others, so index and footer go on describing the undamaged stream.
  Bytes header, block_header, data, check, index, footer;
  Bytes join() const { return cat({header, block_header, data, check, index, footer}); }
};

Pieces valid_pieces(const Bytes& body = lzma2_only_body(), const Bytes& plain = plain_text) {
  Pieces p;
  p.header = stream_header(0, 1);
  p.block_header = block_header(body);
  // The 11 default bytes become 15: three of chunk header, the text and the end byte. One zero of
  // padding follows, which the block padding row later changes.
  p.data = stored_lzma2(plain);
  while (p.data.size() % 4 != 0) p.data.push_back(0);
  put_le32(p.check, reference_crc32(plain.data(), plain.size()));
  // The index records the block without its padding, so the size is taken from fresh LZMA2 data
  // and not from p.data, which is already padded. The 4 stands for the CRC32 check.
  const uint64_t unpadded = p.block_header.size() + stored_lzma2(plain).size() + 4;
  p.index = index_field({{unpadded, plain.size()}});
  // The footer stores the index length in units of 4 bytes, less one: an index of 8 bytes is
  // written as 1.
  p.footer = stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 1);
  return p;
}

// Hands the callback a new valid stream, so changes in one row cannot leak into another. A
// callback that alters the length of the index has to rebuild the footer too.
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
  // Both sizes are stored less one. With control 0xe0 the two zeros claim one output byte, and
  // packed_low 5 claims the six bytes of the default start.
  Bytes b = {control, 0x00, 0x00, 0x00, packed_low};
  // Controls below 0xc0 carry no properties byte; one added there would be taken as the first
  // start byte.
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
  // With all 12 bytes present the magic can be judged, so the answer changes from corrupt to not
  // XZ.
  rows.push_back({"12 bytes, wrong first byte", Bytes(12, 0x00), msg_not_xz});
  // The header's CRC32 covers only the stream flags, so it still matches here and the magic alone
  // is wrong.
  rows.push_back({"magic differs in byte 5", with_piece([](Pieces& p) { p.header[5] = 1; }),
                  msg_not_xz});
  rows.push_back({"stream flags CRC32 wrong",
                  with_piece([](Pieces& p) { p.header = stream_header(0, 1, false); }),
                  msg_corrupt});
  rows.push_back({"stream flags byte 0 set",
                  with_piece([](Pieces& p) { p.header = stream_header(1, 1); }), msg_unsupported});
  rows.push_back({"check CRC64", with_piece([](Pieces& p) { p.header = stream_header(0, 4); }),
                  msg_unsupported});
  // Two faults at once fix the order of the tests: the CRC32 has to be compared before the check
  // type is looked at, or the message would be the unsupported one.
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
                    // 0x40 announces a compressed size. 80 00 spells 0 in two bytes, and a
                    // multibyte integer must not end in a zero byte that adds nothing.
                    p.block_header = block_header({0x40, 0x80, 0x00, 0x21, 0x01, 0x00});
                  }),
                  msg_corrupt});
  rows.push_back({"compressed size runs to the header end",
                  with_piece([](Pieces& p) {
                    // The size byte and these seven bytes fill eight, so no zero padding follows
                    // that could end the integer. Bit 7 is set to the last byte, and reading on
                    // would run into the CRC32.
                    p.block_header = block_header({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
                  }),
                  msg_corrupt});
  rows.push_back({"uncompressed size of nine bytes with bit 7 set",
                  with_piece([](Pieces& p) {
                    // 0x80 announces an uncompressed size. An integer may have nine bytes at most,
                    // and the ninth, 0x81, still asks for another.
                    p.block_header = block_header({0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0x81, 0x21, 0x01, 0x00});
                  }),
                  msg_corrupt});
  rows.push_back({"two filters, one byte left",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x41, 0x05}); }),
                  msg_unsupported});
  // 0x87 is the ARM id 0x07 with bit 7 set, so a decoder that masks the byte before comparing
  // would accept it.
  for (uint8_t id : {0x04, 0x08, 0x87}) {
    rows.push_back({"first filter not ARM",
                    with_piece([id](Pieces& p) {
                      p.block_header = block_header({0x01, id, 0x00, 0x21, 0x01, 0x1a});
                    }),
                    msg_unsupported});
  }
  rows.push_back({"ARM filter with a start offset",
                  with_piece([](Pieces& p) {
                    // The offset given is 0, which would change nothing, yet the form with four
                    // property bytes is refused as such.
                    p.block_header = block_header({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x1a});
                  }),
                  msg_unsupported});
  // Only this byte is wrong: a decoder that skipped it would find LZMA2 next.
  rows.push_back({"ARM filter with Size of Properties 1",
                  valid_pieces({0x01, 0x07, 0x01, 0x21, 0x01, 0x1a}).join(), msg_unsupported});
  // Like the two-filter row above except for bit 0 of the flags. The byte that is left now belongs
  // to the last filter, and the answer is corrupt instead of unsupported.
  rows.push_back({"one byte left for the last filter",
                  with_piece([](Pieces& p) { p.block_header = block_header({0x40, 0x05}); }),
                  msg_corrupt});
  // With the size byte these three make four, so there is no padding that could pass for a
  // dictionary byte.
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
  // Byte 39 stands for 3 << 30 bytes and is the largest accepted. The row must decode with a 64
  // KiB heap, so the value cannot be an amount to allocate there.
  rows.push_back({"dictionary byte 39 (3 GiB)",
                  hand_stream({{lzma2_only_body(39), stored_lzma2(plain_text), plain_text}}, 1),
                  nullptr, plain_text});
  rows.push_back({"header padding not zero",
                  with_piece([](Pieces& p) {
                    // The first padding byte is zero and the second is 1, so a test of the first
                    // one alone would miss it.
                    p.block_header = block_header({0x00, 0x21, 0x01, 0x00, 0x00, 0x01});
                  }),
                  msg_unsupported});
  {
    // The payload's header with padding byte 01, under a new and the old CRC32.
    Pieces good = valid_pieces(arm_body);
    Bytes changed = good.block_header;
    // Byte 0 is the header size and bytes 1 to 6 are the body, which makes byte 7 the only padding
    // byte.
    changed[7] = 0x01;
    rows.push_back({"payload header, padding 01, new CRC32",
                    with_piece([](Pieces& p) {
                      p.block_header = block_header({0x01, 0x07, 0x00, 0x21, 0x01, 0x1a, 0x01});
                    }),
                    msg_unsupported});
    // The same padding fault gives corrupt here and unsupported above, which shows that the
    // header's CRC32 is checked before its padding.
    rows.push_back({"payload header, padding 01, old CRC32",
                    with_piece([changed](Pieces& p) { p.block_header = changed; }), msg_corrupt});
    rows.push_back({"payload header accepted", good.join(), nullptr, plain_text});
  }
  // Declared sizes.
  {
    const uint64_t csize = stored_lzma2(plain_text).size();
    // Makes a header that declares c and u while data, index and footer keep the true sizes. A
    // wrong declaration is then the only fault, and its CRC32 fits.
    auto sized = [&](uint64_t c, uint64_t u) {
      // 0xc0 sets both size flags; the compressed size comes first.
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
  // Changes the last of the four bytes, so a comparison that stops early would pass it.
  rows.push_back({"check byte wrong", with_piece([](Pieces& p) { p.check[3] ^= 0x40; }),
                  msg_corrupt});
  rows.push_back({"index: two records for one block",
                  with_piece([](Pieces& p) {
                    p.index = index_field({{28, 11}, {28, 11}});
                    // A second record makes the index 12 bytes long, so the footer must now say 2.
                    // With the old value the row could fail on the footer instead.
                    p.footer = stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 1);
                  }),
                  msg_corrupt});
  rows.push_back({"index: malformed integer",
                  with_piece([](Pieces& p) {
                    p.index = {0x00, 0x01, 0x80, 0x00};
                    // The new CRC32 fits the four bytes, and the index keeps its length of 8, so
                    // the footer still matches. What remains wrong is 80 00 as an integer.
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
    // The changed numbers here and in the next row still take one byte each, so the index keeps
    // its length and the footer stays right.
    rows.push_back({"index: unpadded size off by 4",
                    with_piece([unpadded](Pieces& p) { p.index = index_field({{unpadded + 4, 11}}); }),
                    msg_corrupt});
    rows.push_back({"index: uncompressed size off by 1",
                    with_piece([unpadded](Pieces& p) { p.index = index_field({{unpadded, 12}}); }),
                    msg_corrupt});
  }
  rows.push_back({"index CRC32 wrong", with_piece([](Pieces& p) { p.index.back() ^= 1; }),
                  msg_corrupt});
  // The footer should end in 59 5a. The magic lies outside the footer's CRC32, so that still
  // matches.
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
                    // body is the part that the footer's CRC32 covers: the backward size and two
                    // flag bytes, six in all. The CRC32 goes in front of it and the magic behind.
                    // Only the first flag byte, 1 instead of 0, is wrong.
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
  // A stream without blocks is valid: it succeeds, gives no output and has an index of 8 bytes,
  // hence the 1 in the footer.
  rows.push_back({"no blocks", cat({stream_header(0, 1), index_field({}), stream_footer(1, 1)}),
                  nullptr});
  rows.push_back({"no blocks, check None",
                  cat({stream_header(0, 0), index_field({}), stream_footer(1, 0)}), nullptr});
  // LZMA2 chunks.
  rows.push_back({"LZMA2 end byte alone", around_lzma2({0x00}), nullptr});
  rows.push_back({"ARM block, LZMA2 end byte alone",
                  hand_stream({{arm_body, {0x00}, {}}}, 1), nullptr});
  // The first chunk must reset the dictionary, which only 0x01 and the controls from 0xe0 up do.
  // 0x02 is a stored chunk without a reset, 0x80 to 0xc0 are compressed ones, and 0x03 and 0x7f
  // have no meaning.
  for (uint8_t first : {0x02, 0x80, 0xa0, 0xc0, 0x03, 0x7f}) {
    rows.push_back({"first chunk without dictionary reset",
                    around_lzma2(cat({{first, 0x00, 0x00, 0x00, 0x04, 0x5d}, Bytes(6, 0)})),
                    msg_corrupt});
  }
  // These are the two ends of the unassigned range. A valid stored chunk comes first, so a lacking
  // reset cannot be the reason for the refusal.
  for (uint8_t control : {0x03, 0x7f}) {
    rows.push_back({"invalid control byte after a reset",
                    around_lzma2(cat({stored_lzma2({1, 2}), {control, 0, 0}}), {1, 2}), msg_corrupt});
  }
  for (uint8_t second : {0x80, 0xa0}) {
    Bytes data = stored_lzma2({7});
    // Takes off the end byte, or decoding would stop before the chunk appended next.
    data.pop_back();
    // A stored chunk resets the dictionary but brings no properties. 0x80 and 0xa0 would reuse
    // earlier ones, and there are none yet.
    data = cat({data, {second, 0x00, 0x00, 0x00, 0x04}, Bytes(5, 0), {0x00}});
    rows.push_back({"compressed chunk needs properties after a stored reset", around_lzma2(data, {7, 0}),
                    msg_corrupt});
  }
  {
    Bytes data = stored_lzma2({0, 0});
    data.pop_back();
    // 0xc0 brings new properties without another dictionary reset, which is just what a stored
    // first chunk leaves to be done.
    data = cat({data, tiny_lzma_chunk(0xc0), {0x00}});
    rows.push_back({"stored reset then 0xC0", around_lzma2(data, {0, 0, 0}), nullptr, {0, 0, 0}});
  }
  rows.push_back({"tiny chunk 0xE0", around_lzma2(cat({tiny_lzma_chunk(0xe0), {0x00}}), {0}),
                  nullptr, {0}});
  rows.push_back({"tiny chunk 0xFF", around_lzma2(cat({tiny_lzma_chunk(0xff), {0x00}}), {0}),
                  msg_corrupt});  // declares 2^20 + 1 bytes, the data ends sooner
  // 0x80 goes on with the model, state and properties of the chunk before it, so five header bytes
  // are enough. Six more zero bytes give a second 0x00.
  rows.push_back({"tiny chunk then 0x80 one more byte",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0), {0x80, 0x00, 0x00, 0x00, 0x05},
                                    Bytes(6, 0), {0x00}}),
                               {0, 0}),
                  nullptr, {0, 0}});
  // Four packed bytes cannot even hold the five start bytes of the range decoder.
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
    // The header 80 00 03 00 04 claims 4 output bytes from 5 packed ones, so the whole stream
    // gives 64 + 4 = 68 zeros.
    const Bytes data =
        cat({trainer.chunk(), {0x80, 0x00, 0x03, 0x00, 0x04}, Bytes(5, 0), {0x00}});
    rows.push_back({"packed size 5: start bytes only, behind a trained model",
                    around_lzma2(data, Bytes(68, 0)), nullptr, Bytes(68, 0)});
  }
  // The output is right, but the chunk claims 7 packed bytes and its literal uses 6. A chunk must
  // use up its input exactly.
  rows.push_back({"one packed byte left over",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 6, {0, 0, 0, 0, 0, 0, 0}), {0x00}}), {0}),
                  msg_corrupt});
  // A start code of 1 is too small to change a decoded bit, so the literal is still 0x00. The code
  // is then not 0 at the end, which a sound chunk requires.
  rows.push_back({"chunk ends with code not 0",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0, 0, 0, 0, 1, 0}), {0x00}}), {0}),
                  msg_corrupt});
  // Five bytes are shifted into a code of 32 bits, so the first drops out again and its value has
  // no effect.
  rows.push_back({"first start byte is not examined",
                  around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0xff, 0, 0, 0, 0, 0}), {0x00}}), {0}),
                  nullptr, {0}});
  // The byte is (pb * 5 + lp) * 9 + lc. 225 is above the largest value, 224; 224 means lc 8 and lp
  // 4, and 82 means lc 1 and lp 4. Both sums exceed the limit of 4 for lc + lp.
  for (uint8_t props : {225, 224, 82}) {
    rows.push_back({"properties rejected",
                    around_lzma2(cat({tiny_lzma_chunk(0xe0, 5, {0, 0, 0, 0, 0, 0}, props), {0x00}}), {0}),
                    msg_corrupt});
  }
  // 36 is lc 0, lp 4, pb 0, and 184 is lc 4, lp 0, pb 4. Both reach the limit of 4 for lc + lp
  // without passing it.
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

Bytes with_end(const Bytes& chunk) {
  Bytes b = chunk;
  b.push_back(0x00);
  return b;
}

struct SymbolRow {
  const char* name;
  uint32_t lc, lp, pb;
  // The LZMA2 dictionary code: 0 is 4 KiB, 2 is 8 KiB and 20 is 4 MiB. With 20 the history written
  // so far, not the dictionary, is what bounds a distance.
  uint8_t dict_byte;
  // Called once with a new encoder that has this row's lc, lp and pb. It only adds symbols;
  // symbol_cases() ends the chunk.
  std::function<void(SymbolEncoder&)> symbols;
  bool valid;
  uint32_t claimed = 0;  // unpacked size in the chunk header; 0: the plain size
};

void text(SymbolEncoder& e, const char* s) {
  for (; *s != 0; ++s) e.literal(static_cast<uint8_t>(*s));
}

std::vector<SymbolRow> symbol_rows() {
  std::vector<SymbolRow> rows;
  // The order matters, because a distance must stay within the bytes already written. 354 bytes
  // are there before the match at 200, and 434 before the one at 300.
  auto every_kind = [](SymbolEncoder& e) {
    text(e, "abcdefghijklmnopqrstuvwxyz0123456789");
    e.match(0, 2);            // slot 0
    e.literal('x');           // matched literal after a match (state 7 -> 4)
    e.match(3, 9);            // slot 3, low length
    e.match(4, 17);           // slot 4, mid length
    e.match(30, 273);         // longest length
    e.short_rep();            // state 9
    e.literal('y');           // matched literal after a short repeat
    e.rep(0, 5);
    // The matches above left the distances 30, 4, 3, 0. rep(1) picks 4, rep(2) then 3 and rep(3)
    // then 0. They all differ, so a wrong rotation would copy from the wrong place.
    e.rep(1, 3);
    e.rep(2, 4);
    e.rep(3, 2);
    e.match(200, 40);         // slot < 14 with a long reverse tree
    for (int i = 0; i < 40; ++i) e.literal(static_cast<uint8_t>(i * 37));
    e.match(300, 5);          // slot 16: direct bits and aligned bits
  };
  // The settings take lc, lp and pb to 0 and to 4, with lc + lp at most 4, so the lowest and
  // highest context counts are used.
  for (auto [lc, lp, pb] : {std::tuple{3u, 0u, 2u}, {0u, 0u, 0u}, {4u, 0u, 4u}, {0u, 4u, 0u},
                            {1u, 2u, 3u}}) {
    rows.push_back({"every kind of symbol", lc, lp, pb, 20, every_kind, true});
  }
  rows.push_back({"match as the first symbol", 3, 0, 2, 20, [](SymbolEncoder& e) { e.match(0, 2); },
                  false});
  rows.push_back({"short repeat as the first symbol", 3, 0, 2, 20,
                  [](SymbolEncoder& e) { e.short_rep(); }, false});
  rows.push_back({"distance equal to the bytes written", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    text(e, "abcd");
                    // Coded distances are one less than the bytes back, so 4 asks for the fifth
                    // byte back where only four exist.
                    e.match(4, 2);
                  },
                  false});
  rows.push_back({"distance one less reaches the first byte", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    text(e, "abcd");
                    // Copies 6 bytes from 4 back, so the source runs into its own output and the
                    // result is abcdabcdab.
                    e.match(3, 6);
                  },
                  true});
  auto long_history = [](uint32_t distance) {
    return [distance](SymbolEncoder& e) {
      // The high part of i keeps the pattern from repeating after 256 bytes, so a copy from a
      // wrong distance is likely to show.
      for (int i = 0; i < 5000; ++i) e.literal(static_cast<uint8_t>(i * 7 + (i >> 8)));
      e.match(distance, 3);
    };
  };
  // 5000 bytes are written, so only the dictionary can refuse this one: 4096 means 4097 bytes
  // back, one more than 4 KiB. The next row reaches back exactly 4096.
  rows.push_back({"4 KiB dictionary, distance 4096", 3, 0, 2, 0, long_history(4096), false});
  rows.push_back({"4 KiB dictionary, distance 4095", 3, 0, 2, 0, long_history(4095), true});
  rows.push_back({"8 KiB dictionary, distance 4096", 3, 0, 2, 2, long_history(4096), true});
  // Plain LZMA uses this value as its end marker. LZMA2 gives sizes instead, so here it has to
  // fail like other distances beyond the history.
  rows.push_back({"distance all ones (slot 63)", 3, 0, 2, 20, long_history(0xffffffff), false});
  rows.push_back({"repeats of distances still at their start value", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    // The stored distances begin at 0, which means one byte back. An index that no
                    // match has set is therefore usable as soon as one byte is written.
                    text(e, "ab");
                    e.match(1, 2);
                    e.rep(1, 2);  // rep1 is still 0 after one match: valid
                    e.rep(2, 2);  // rep2 0: valid
                    e.match(0, 2);
                    e.literal('c');
                    e.rep(3, 2);  // rep3 0: valid
                  },
                  true});
  rows.push_back({"last match runs past the chunk", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    // The symbols give 3 + 10 = 13 bytes but the header claims 8. The match still
                    // has 5 bytes to go when the chunk is full, and that must be refused.
                    text(e, "abc");
                    e.match(2, 10);
                  },
                  false, 8});
  rows.push_back({"chunk claims more than its symbols give", 3, 0, 2, 20,
                  [](SymbolEncoder& e) { text(e, "abc"); }, false, 4});
  return rows;
}

struct RoundTripCase {
  const char* name;
  // roundtrip_cases() calls this once for the row and stores the bytes in the case as the expected
  // output.
  Bytes (*make)();
  EncodeOptions options;
};

Bytes text_64k() { return text_like(64 * 1024, 1); }
Bytes text_300k() { return text_like(300 * 1024, 2); }
// More than 2 MiB, the most that one LZMA2 chunk can unpack to, so several chunks are needed
// whatever the ratio.
Bytes text_5m() { return text_like(5 * 1024 * 1024 + 123, 3); }
Bytes arm_200k() { return arm_code_like(200 * 1024, 4); }
// The length is 3 mod 4, so the last three bytes never form a full ARM instruction.
Bytes arm_odd() { return arm_code_like(100 * 1024 + 3, 5); }
Bytes random_200k() { return random_bytes(200 * 1024, 6); }
Bytes mixed() {
  Bytes b = text_like(100 * 1024, 7);
  const Bytes r = random_bytes(150 * 1024, 8);
  b.insert(b.end(), r.begin(), r.end());
  const Bytes t = text_like(80 * 1024, 9);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
Bytes repeats_6k() { return repeats_beyond(256 * 1024, 6000); }
Bytes empty() { return {}; }
Bytes one_byte() { return {0x42}; }
Bytes zeros_3m() { return Bytes(3 * 1024 * 1024, 0); }

EncodeOptions opts(uint32_t preset) {
  EncodeOptions o;
  o.preset = preset;
  return o;
}

std::vector<RoundTripCase> roundtrip_rows() {
  std::vector<RoundTripCase> c;
  for (uint32_t p = 0; p <= 9; ++p) c.push_back({"preset", text_300k, opts(p)});
  // o is used again for many rows. Starting over from opts() drops earlier changes; where that is
  // left out, the next row shares the settings on purpose.
  EncodeOptions o = opts(9);
  o.extreme = true;
  c.push_back({"9e", text_300k, o});
  o = opts(6);
  o.crc32 = false;
  c.push_back({"check none", text_64k, o});
  // The lambda is called on the spot, so the row stores finished options and leaves o alone.
  c.push_back({"check none, several blocks", text_300k, [] {
                 EncodeOptions e = opts(3);
                 e.crc32 = false;
                 e.block_size = 70000;
                 return e;
               }()});
  o = opts(6);
  o.lc = 4;
  // lc + lp may not exceed 4, so raising one of them to 4 needs the other at 0, here and in the
  // next row.
  o.lp = 0;
  c.push_back({"lc 4", text_300k, o});
  o = opts(6);
  o.lc = 0;
  o.lp = 4;
  c.push_back({"lp 4 lc 0", arm_200k, o});
  o = opts(6);
  o.pb = 0;
  c.push_back({"pb 0", text_300k, o});
  o = opts(6);
  o.pb = 4;
  c.push_back({"pb 4", arm_200k, o});
  o = opts(6);
  o.lc = 0;
  o.lp = 0;
  o.pb = 0;
  c.push_back({"lc lp pb 0", text_64k, o});
  o = opts(6);
  o.dict_size = 4096;
  // Repeats 6000 bytes apart lie outside a window of 4096, so the encoder cannot refer back to
  // them.
  c.push_back({"dict 4 KiB, repeats at 6000", repeats_6k, o});
  c.push_back({"dict 4 KiB, text", text_300k, o});
  c.push_back({"incompressible (stored chunks)", random_200k, opts(6)});
  c.push_back({"mixed stored and compressed", mixed, opts(6)});
  c.push_back({"over 2 MiB, several chunks", text_5m, opts(1)});
  c.push_back({"long zero runs", zeros_3m, opts(6)});
  c.push_back({"empty input", empty, opts(6)});
  c.push_back({"one byte", one_byte, opts(6)});
  o = opts(6);
  o.arm_filter = true;
  c.push_back({"arm filter", arm_200k, o});
  c.push_back({"arm filter, length 3 mod 4", arm_odd, o});
  // Blocks whose lengths are 1, 2 and 3 mod 4: the filter restarts at each
  // block and leaves each block's tail alone.
  for (uint32_t bs : {40001u, 40002u, 40003u, 65536u}) {
    o = opts(6);
    o.arm_filter = true;
    o.block_size = bs;
    c.push_back({"arm filter, sizes in headers, several blocks", arm_odd, o});
  }
  o = opts(6);
  o.block_size = 100000;
  c.push_back({"sizes in headers, several blocks", text_300k, o});
  return c;
}

// Room for a hand-made case: its plain bytes and some slack, which shows a
// decoder writing more than the stream holds.
constexpr uint32_t hand_made_slack = 64;
// More than 273, the longest match, so a match that should be refused still fits the room. Running
// out of room cannot then hide a missing check.
constexpr uint32_t symbol_slack = 300;

}  // namespace

std::vector<StreamCase> damage_cases() {
  std::vector<StreamCase> cases;
  for (DamageRow& row : damage_rows()) {
    // The size must be read before row.plain is moved away below. Failing rows have no plain bytes
    // and get the slack alone.
    const uint32_t room = static_cast<uint32_t>(row.plain.size()) + hand_made_slack;
    cases.push_back({row.name, std::move(row.input), room, row.message, std::move(row.plain)});
  }
  return cases;
}

std::vector<StreamCase> symbol_cases() {
  std::vector<StreamCase> cases;
  for (const SymbolRow& row : symbol_rows()) {
    SymbolEncoder e(row.lc, row.lp, row.pb);
    row.symbols(e);
    // A claimed size of 0 makes chunk() use the true plain size, so only rows with their own claim
    // get a header that disagrees with the symbols.
    const Bytes lzma2 = with_end(e.chunk(row.claimed));
    const Bytes plain = e.plain();
    // A faulty chunk comes without a check field, and its Index lists the
    // bytes the chunk claims: what a decoder that let the fault through
    // would leave. So only the symbol decoder's and the chunk's own checks
    // can refuse it, not a later CRC or size mismatch.
    const Bytes left(row.claimed != 0 ? row.claimed : plain.size(), 0);
    const Bytes xz = row.valid
                         ? hand_stream({{lzma2_only_body(row.dict_byte), lzma2, plain}}, 1)
                         : hand_stream({{lzma2_only_body(row.dict_byte), lzma2, left}}, 0);
    const std::string name = std::string(row.name) + " lc " + std::to_string(row.lc) + " lp " +
                             std::to_string(row.lp) + " pb " + std::to_string(row.pb);
    // The expected plain bytes are left empty for a faulty row, but the room still counts the
    // zeros that the encoder added for a bad distance.
    cases.push_back({name, xz, static_cast<uint32_t>(plain.size()) + symbol_slack,
                     row.valid ? nullptr : msg_corrupt, row.valid ? plain : Bytes{}});
  }
  return cases;
}

std::vector<StreamCase> roundtrip_cases() {
  std::vector<StreamCase> cases;
  for (const RoundTripCase& c : roundtrip_rows()) {
    Bytes plain = c.make();
    const std::string name = std::string(c.name) + " preset " + std::to_string(c.options.preset) +
                             " size " + std::to_string(plain.size()) + " block " +
                             std::to_string(c.options.block_size);
    Bytes xz = encode(plain, c.options);
    // No slack here: the room is exactly the plain size, and it has to be taken before plain is
    // moved into the case.
    const uint32_t room = static_cast<uint32_t>(plain.size());
    cases.push_back({name, std::move(xz), room, nullptr, std::move(plain)});
  }
  return cases;
}

// Every proper prefix of a real stream (ARM filter, CRC32, several chunks)
// is cut short somewhere: header, chunk header, start bytes, chunk data,
// check, index or footer.
std::vector<StreamCase> truncation_cases() {
  const Bytes plain = arm_code_like(3000, 21);
  EncodeOptions o;
  o.arm_filter = true;
  const Bytes xz = encode(plain, o);
  std::vector<StreamCase> cases;
  // Starts at 0, so empty input is included, and stops one byte short of the full stream.
  for (size_t cut = 0; cut < xz.size(); ++cut) {
    // 4096 exceeds the 3000 plain bytes, so the room is not what fails. Cuts inside the index or
    // footer are corrupt although the output may already be complete.
    cases.push_back({"cut at " + std::to_string(cut), Bytes(xz.begin(), xz.begin() + cut), 4096,
                     msg_corrupt, {}});
  }
  cases.push_back({"not cut", xz, 4096, nullptr, plain});
  return cases;
}

std::vector<StreamCase> trailing_cases() {
  const Bytes plain = text_like(10000, 11);
  const Bytes xz = encode(plain, opts(6));
  const struct {
    const char* name;
    // The size word 10 27 00 00 is 0x2710, the 10000 plain bytes in little-endian order. The
    // second stream would need as much room again, but the case provides room for one.
    Bytes tail;
  } tails[] = {{"size word", {0x10, 0x27, 0x00, 0x00}}, {"a second stream", xz},
               {"100 bytes ff", Bytes(100, 0xff)}};
  std::vector<StreamCase> cases;
  for (const auto& t : tails) {
    Bytes input = xz;
    input.insert(input.end(), t.tail.begin(), t.tail.end());
    cases.push_back({std::string("followed by ") + t.name, input,
                     static_cast<uint32_t>(plain.size()), nullptr, plain});
  }
  return cases;
}

std::vector<StreamCase> room_cases() {
  const Bytes compressible = text_like(100000, 12);
  const Bytes incompressible = random_bytes(100000, 13);  // stored chunks
  std::vector<StreamCase> cases;
  for (const Bytes* source : {&compressible, &incompressible}) {
    const Bytes xz = encode(*source, opts(6));
    const int64_t size = static_cast<int64_t>(source->size());
    // A room one byte short must fail and an exact or larger one must pass. -size makes the room
    // 0, so not even the first byte can be stored.
    for (const int64_t delta : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{-50000}, -size}) {
      const bool fits = delta >= 0;
      // Only a missing plus sign is added here, as to_string() writes the minus itself.
      cases.push_back({std::string(source == &incompressible ? "stored" : "compressed") +
                           ", room size " + (delta < 0 ? "" : "+") + std::to_string(delta),
                       xz, static_cast<uint32_t>(size + delta), fits ? nullptr : msg_corrupt,
                       fits ? *source : Bytes{}});
    }
  }
  return cases;
}

std::vector<StreamCase> stream_table() {
  std::vector<StreamCase> all;
  for (auto* part : {damage_cases, symbol_cases, roundtrip_cases, truncation_cases,
                     trailing_cases, room_cases}) {
    // The returned vector lives until the loop ends, so its cases can be moved out instead of
    // copied.
    for (StreamCase& c : part()) all.push_back(std::move(c));
  }
  return all;
}

// Gives other tests the undamaged stream that the damage rows start from.
Bytes small_valid_stream() { return valid_pieces().join(); }

}  // namespace kovra::xz_test
