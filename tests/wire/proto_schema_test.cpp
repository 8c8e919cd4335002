// The protobuf messages as an independent decoder sees them: protoc's raw
// decoding (field numbers and wire types only) against the field tables written
// here, protoc's typed decoding with the schema, and protoc-encoded text read
// back by the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tavorin/proto_encoding.h"
#include "tavorin/proto_framing.h"

namespace tavorin {
namespace {

constexpr const char* kProtoDir = "../proto";  // tests run in the tests/ source directory

// Protoc runs protoc with `args`, feeding it `input` on standard input, and
// returns its standard output.
std::string Protoc(const std::string& args, const std::string& input) {
  // The input goes through a temporary file because popen opens only one direction: the shell
  // feeds the file to protoc as standard input, and its output comes back through the pipe.
  char path[] = "/tmp/tavorin_protoc_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  close(fd);
  // Standard error is merged into the output, so a protoc complaint appears in the captured text
  // and in the message of the failing pclose check.
  const std::string cmd = "/usr/bin/protoc " + args + " < " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  // The file is removed once protoc has finished, whether or not the command succeeded.
  unlink(path);
  return out;
}

// Without a schema, protoc prints only field numbers and raw wire values, which checks the
// numbering apart from the generated code.
std::string DecodeRaw(const std::string& body) { return Protoc("--decode_raw", body); }
// Types are named inside the tavorin.proto package, and the schema file is found through kProtoDir
// as both include path and input.
std::string Decode(const char* type, const std::string& body) {
  return Protoc(std::string("--decode=tavorin.proto.") + type + " -I " + kProtoDir + " " + kProtoDir +
                    "/tavorin.proto",
                body);
}
// Reads protobuf text format on standard input and returns the binary message, with no length
// prefix.
std::string Encode(const char* type, const std::string& text) {
  return Protoc(std::string("--encode=tavorin.proto.") + type + " -I " + kProtoDir + " " + kProtoDir +
                    "/tavorin.proto",
                text);
}

prng::SeedInfo Seed() {
  prng::SeedInfo s;
  // The 32 bytes run through the lowercase alphabet and wrap at i = 26, so the seed prints as the
  // alphabet followed by its first six letters.
  for (int i = 0; i < 32; ++i) s.seed[i] = static_cast<std::uint8_t>('a' + i % 26);
  s.backend = prng::Backend::kShake256;
  return s;
}

CiphertextWire<unsigned int> Ciphertext() {
  CiphertextWire<unsigned int> w;
  w.parameter_set_id = 7;
  w.log_degree = 1;
  w.num_slots = 1;
  w.current_level = 2;
  w.scale = 1.5;
  w.secret_id = -2;
  w.format = 16;
  // The third count is 0, and proto3 leaves zero scalars out, so np shows only two fields.
  w.np = NPInfo(1, 1, 0);
  w.limb_count = 2;
  w.limb_indices = {0, 1};
  w.coeff_start_indices = {0, 0};
  w.coeff_end_indices = {1, 1};
  w.chunk_sizes = {2, 2};
  // Four 32-bit words, so the bytes field carries 16 bytes.
  w.bx = {0x41414141, 0x42424242, 0x43434343, 0x44444444};
  w.ax.seed = Seed();
  return w;
}

// Field numbers and wire types from the message tables: varint fields show
// their value, sint32 fields their zigzag value, doubles as fixed64, bytes and
// sub-messages as length-delimited.
TEST(ProtoSchemaTest, RawDecodingShowsTheTablesFieldNumbers) {
  // sint32 fields use zigzag encoding, 2n for n ≥ 0 and -2n - 1 for negative n: secret_id -2 is
  // written as 3.
  EXPECT_EQ(DecodeRaw(ToProto(Ciphertext()).SerializeAsString()),
            "1: 7\n"                    // parameter_set_id uint32
            "2: 1\n"                    // log_degree uint32
            "3: 1\n"                    // num_slots uint32
            "4: 2\n"                    // current_level uint32
            "5: 0x3ff8000000000000\n"   // scale double
            "6: 3\n"                    // secret_id sint32 (-2)
            "7: 16\n"                   // format uint32
            "8 {\n  1: 1\n  2: 1\n}\n"  // np: num_main, num_ter
            "9: \"\\000\\001\"\n"       // limb_indices packed
            "10: \"\\000\\000\"\n"      // coeff_start_indices packed
            "11: \"\\001\\001\"\n"      // coeff_end_indices packed
            "12: \"\\002\\002\"\n"      // chunk_sizes packed
            "13: \"AAAABBBBCCCCDDDD\"\n"  // bx bytes
            "14 {\n  1 {\n    1: \"abcdefghijklmnopqrstuvwxyzabcdef\"\n    2: 1\n  }\n}\n");  // ax.seed

  EvaluationKeyWire<unsigned int> key;
  key.parameter_set_id = 3;
  key.log_degree = 4;
  key.secret_id = 1;
  key.idx = -3;
  key.np = NPInfo(0, 1, 1);
  key.parts.resize(1);
  key.parts[0].bx = {0x5a5a5a5a};
  key.parts[0].ax.ax = {0x59595959};
  // Here secret_id 1 becomes 2 and idx -3 becomes 5, np's zero first count is absent, and the
  // part's ax sub-message carries its words in field 2, where a seed would use field 1.
  EXPECT_EQ(DecodeRaw(ToProto(key).SerializeAsString()),
            "1: 3\n2: 4\n3: 2\n4: 5\n6 {\n  2: 1\n  3: 1\n}\n"
            "7 {\n  1: \"ZZZZ\"\n  2 {\n    2: \"YYYY\"\n  }\n}\n");

  SparseToDenseKeyWire<unsigned int> std_key;
  std_key.parameter_set_id = 9;
  std_key.log_degree = 5;
  std_key.secret_id = -1;
  std_key.bx0 = {7};
  std_key.ax_parts.resize(2);
  std_key.ax_parts[0].ax = {0x57575757};
  std_key.ax_parts[1].seed = Seed();
  // The raw output shows no backend field for this seed, so kShake128 is the zero value that
  // proto3 omits.
  std_key.ax_parts[1].seed->backend = prng::Backend::kShake128;
  // bx0 holds one 32-bit word, written as four bytes. The first ax part carries raw words in field
  // 2, and the second carries a seed in field 1.
  EXPECT_EQ(DecodeRaw(ToProto(std_key).SerializeAsString()),
            "1: 9\n2: 5\n3: 1\n4: \"\"\n5: \"\\007\\000\\000\\000\"\n6 {\n  2: \"WWWW\"\n}\n"
            "6 {\n  1 {\n    1: \"abcdefghijklmnopqrstuvwxyzabcdef\"\n  }\n}\n");

  ParameterWire<unsigned int> param;
  param.id = 1;
  param.log_degree = 4;
  param.ring_type = 1;
  param.log_default_scale = 40;
  param.default_encryption_level = 2;
  param.level_config = {{0x61, 0x62}};
  param.main_primes = {0x4d4d4d4d};
  param.ter_primes = {0x54545454};
  param.aux_primes = {7};
  param.additional_base = {1, 2};
  param.default_num_aux = 3;
  param.max_key_switch_aux = -4;
  param.level_specific_ks = true;
  param.dense_max_log_pq = 65536;
  param.dense_hamming_weight = 5;
  param.enable_boot = true;
  param.sparse_hamming_weight = 6;
  param.num_cts_levels = 7;
  param.num_stc_levels = -8;
  // The signed counts appear zigzagged (5 → 10, 6 → 12, 7 → 14, -4 → 7, -8 → 15), while
  // dense_max_log_pq stays 65536 as a plain varint.
  EXPECT_EQ(DecodeRaw(ToProto(param).SerializeAsString()),
            "1: 1\n2: 4\n3: 40\n4: 2\n5: \"ab\"\n6: \"MMMM\"\n7: \"TTTT\"\n8: \"\\007\\000\\000\\000\"\n9: 1\n10: 2\n11: 3\n"
            "12: 7\n13: 1\n14: 65536\n15: 10\n16: 1\n17: 12\n18: 14\n19: 15\n20: 1\n");

  PlaintextWire<unsigned int> pt;
  pt.parameter_set_id = 2;
  pt.log_degree = 3;
  pt.num_slots = 4;
  pt.current_level = 5;
  pt.scale = -2.0;
  pt.np = NPInfo(0, 0, 1);
  pt.mx = {0x4e4e4e4e};
  // A negative scale still travels as a fixed64; np has only its third count set.
  EXPECT_EQ(DecodeRaw(ToProto(pt).SerializeAsString()),
            "1: 2\n2: 3\n3: 4\n4: 5\n5: 0xc000000000000000\n6 {\n  3: 1\n}\n7: \"NNNN\"\n");

  PlainValuesWire values;
  values.parameter_set_id = 5;
  values.current_level = 2;
  values.num_aux = 1;
  values.slot_period = -1;
  values.real = {1.5};
  values.imag = {-2.0};
  // slot_period is -1 in the struct but unsigned 32-bit on the wire, so it arrives as 2^32 - 1 =
  // 4294967295; real and imag are packed doubles of eight bytes each.
  EXPECT_EQ(DecodeRaw(ToProto(values).SerializeAsString()),
            "1: 5\n2: 2\n3: 1\n4: 4294967295\n5: \"\\000\\000\\000\\000\\000\\000\\370?\"\n"
            "6: \"\\000\\000\\000\\000\\000\\000\\000\\300\"\n");
}

TEST(ProtoSchemaTest, TypedDecodingWithTheSchema) {
  // With the schema, protoc names the fields and prints each packed element on its own line; zero
  // elements of repeated fields still print, unlike zero scalars.
  EXPECT_EQ(Decode("Ciphertext", ToProto(Ciphertext()).SerializeAsString()),
            "parameter_set_id: 7\nlog_degree: 1\nnum_slots: 1\ncurrent_level: 2\nscale: 1.5\nsecret_id: -2\n"
            "format: 16\nnp {\n  num_main: 1\n  num_ter: 1\n}\nlimb_indices: 0\nlimb_indices: 1\n"
            "coeff_start_indices: 0\ncoeff_start_indices: 0\ncoeff_end_indices: 1\ncoeff_end_indices: 1\n"
            "chunk_sizes: 2\nchunk_sizes: 2\nbx: \"AAAABBBBCCCCDDDD\"\n"
            "ax {\n  seed {\n    seed: \"abcdefghijklmnopqrstuvwxyzabcdef\"\n    backend: 1\n  }\n}\n");
  PlainValuesWire values;
  values.slot_period = -1;
  values.real = {0.25};
  // Only non-default fields print, so a struct with just slot_period and one real value shows two
  // lines.
  EXPECT_EQ(Decode("PlainValues", ToProto(values).SerializeAsString()), "slot_period: 4294967295\nreal: 0.25\n");
}

// Text encoded by protoc reads back through the library's framing and conversion.
TEST(ProtoSchemaTest, ProtocEncodedMessagesParse) {
  const std::string values_bytes =
      Encode("PlainValues", "parameter_set_id: 5 current_level: 2 num_aux: 1 slot_period: 4 real: 1.5");
  // The text has no imag, so the body is five scalar fields plus one packed double, 18 bytes in
  // all.
  EXPECT_EQ(values_bytes, std::string("\x08\x05\x10\x02\x18\x01\x20\x04\x2a\x08\0\0\0\0\0\0\xf8\x3f", 18));
  std::ostringstream framed;
  // A single char is a valid length prefix only because 18 is below 128, where the varint fits in
  // one byte.
  framed << static_cast<char>(values_bytes.size()) << values_bytes;
  std::istringstream in(framed.str());
  const PlainValuesWire values = DeserializePlainValuesProto(in);
  EXPECT_EQ(values.parameter_set_id, 5u);
  EXPECT_EQ(values.slot_period, 4);
  EXPECT_EQ(values.real, std::vector<double>{1.5});

  const std::string ct_bytes = Encode(
      "Ciphertext",
      "parameter_set_id: 9 log_degree: 2 secret_id: -1 np { num_main: 2 } limb_indices: [0, 1] "
      "bx: \"\\001\\000\\000\\000\\002\\000\\000\\000\" ax { seed { seed: \"0123456789abcdef0123456789abcdef\" "
      "backend: 3 } }");
  // The same one-byte prefix, which holds while the encoded ciphertext stays under 128 bytes.
  std::istringstream ct_in(std::string(1, static_cast<char>(ct_bytes.size())) + ct_bytes);
  const CiphertextWire<unsigned int> ct = DeserializeCiphertextProto<unsigned int>(ct_in);
  EXPECT_EQ(ct.parameter_set_id, 9u);
  EXPECT_EQ(ct.secret_id, -1);
  EXPECT_EQ(ct.np.num_main, 2);
  // limb_count is not sent; it follows from the two limb indices.
  EXPECT_EQ(ct.limb_count, 2);
  // The eight bytes of bx become two 32-bit words.
  EXPECT_EQ(ct.bx, (HostVector<unsigned int>{1, 2}));
  ASSERT_TRUE(ct.ax.seed.has_value());
  // Backend number 3 maps to kAes256Ctr.
  EXPECT_EQ(ct.ax.seed->backend, prng::Backend::kAes256Ctr);
  // Index 10 of the seed text is 'a', the character after the ten digits.
  EXPECT_EQ(ct.ax.seed->seed[10], 'a');
}

}  // namespace
}  // namespace tavorin
