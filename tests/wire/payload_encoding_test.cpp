// Both payload encodings of every record: golden bytes, round trips, limits.
#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "death_test.h"
#include "tavorin/cereal_encoding.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/proto_framing.h"

namespace tavorin {
namespace {

using namespace std::string_literals;

// Hex("01 ff") is the bytes 0x01 0xff; spaces are ignored.
std::string Hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Each pair of hex digits becomes one byte; std::stoi throws on a pair it can't read as hex.
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One writer/reader pair per record kind and encoding, picked by overload.
template <typename T>
std::string Cereal(const CiphertextWire<T>& w) {
  std::ostringstream o;
  SerializeCiphertextCereal(o, w);
  return o.str();
}
template <typename T>
std::string Cereal(const PlaintextWire<T>& w) {
  std::ostringstream o;
  SerializePlaintextCereal(o, w);
  return o.str();
}
std::string Cereal(const PlainValuesWire& w) {
  std::ostringstream o;
  SerializePlainValuesCereal(o, w);
  return o.str();
}
template <typename T>
std::string Cereal(const EvaluationKeyWire<T>& w) {
  std::ostringstream o;
  SerializeEvaluationKeyCereal(o, w);
  return o.str();
}
template <typename T>
std::string Cereal(const SparseToDenseKeyWire<T>& w) {
  std::ostringstream o;
  SerializeSparseToDenseKeyCereal(o, w);
  return o.str();
}
template <typename T>
std::string Cereal(const ParameterWire<T>& w) {
  std::ostringstream o;
  SerializeParameterCereal(o, w);
  return o.str();
}
template <typename Record>
std::string Proto(const Record& w) {
  std::ostringstream o;
  // The first matching branch wins. Record kinds are told apart by a member only they have, and
  // anything matching none of the tests is written as a parameter record.
  if constexpr (std::is_same_v<Record, PlainValuesWire>) SerializePlainValuesProto(o, w);
  else if constexpr (requires { w.limb_indices; }) SerializeCiphertextProto(o, w);
  else if constexpr (requires { w.mx; }) SerializePlaintextProto(o, w);
  else if constexpr (requires { w.parts; }) SerializeEvaluationKeyProto(o, w);
  else if constexpr (requires { w.ax_parts; }) SerializeSparseToDenseKeyProto(o, w);
  else SerializeParameterProto(o, w);
  return o.str();
}

// Readers by kind, for both word types.
template <typename T>
struct Readers {
  // The unused pointer only picks the overload, since C++ can't overload on return type alone.
  static CiphertextWire<T> Cereal(std::istream& in, CiphertextWire<T>*) { return DeserializeCiphertextCereal<T>(in); }
  static PlaintextWire<T> Cereal(std::istream& in, PlaintextWire<T>*) { return DeserializePlaintextCereal<T>(in); }
  static PlainValuesWire Cereal(std::istream& in, PlainValuesWire*) { return DeserializePlainValuesCereal(in); }
  static EvaluationKeyWire<T> Cereal(std::istream& in, EvaluationKeyWire<T>*) {
    return DeserializeEvaluationKeyCereal<T>(in);
  }
  static SparseToDenseKeyWire<T> Cereal(std::istream& in, SparseToDenseKeyWire<T>*) {
    return DeserializeSparseToDenseKeyCereal<T>(in);
  }
  static ParameterWire<T> Cereal(std::istream& in, ParameterWire<T>*) { return DeserializeParameterCereal<T>(in); }
  static CiphertextWire<T> Proto(std::istream& in, CiphertextWire<T>*) { return DeserializeCiphertextProto<T>(in); }
  static PlaintextWire<T> Proto(std::istream& in, PlaintextWire<T>*) { return DeserializePlaintextProto<T>(in); }
  static PlainValuesWire Proto(std::istream& in, PlainValuesWire*) { return DeserializePlainValuesProto(in); }
  static EvaluationKeyWire<T> Proto(std::istream& in, EvaluationKeyWire<T>*) {
    return DeserializeEvaluationKeyProto<T>(in);
  }
  static SparseToDenseKeyWire<T> Proto(std::istream& in, SparseToDenseKeyWire<T>*) {
    return DeserializeSparseToDenseKeyProto<T>(in);
  }
  static ParameterWire<T> Proto(std::istream& in, ParameterWire<T>*) { return DeserializeParameterProto<T>(in); }
};

template <typename T, typename Record>
Record ReadCereal(const std::string& bytes) {
  std::istringstream in(bytes);
  // A null pointer of the record type selects the reader; it is never dereferenced.
  return Readers<T>::Cereal(in, static_cast<Record*>(nullptr));
}
template <typename T, typename Record>
Record ReadProto(const std::string& bytes) {
  std::istringstream in(bytes);
  return Readers<T>::Proto(in, static_cast<Record*>(nullptr));
}

// ExpectRoundTrip: each encoding reads back what it wrote, writes it again
// byte for byte, and the protobuf reading equals the record in the portable
// binary form (which carries every field).
template <typename T, typename Record>
void ExpectRoundTrip(const Record& record) {
  const std::string c = Cereal(record);
  // Reading the cereal bytes and writing them again must give identical bytes.
  EXPECT_EQ(Cereal(ReadCereal<T, Record>(c)), c);
  const std::string p = Proto(record);
  const Record from_proto = ReadProto<T, Record>(p);
  // The same holds for protobuf.
  EXPECT_EQ(Proto(from_proto), p);
  // Protobuf read, cereal written: matching the original cereal bytes shows the protobuf path
  // loses no field the cereal form carries.
  EXPECT_EQ(Cereal(from_proto), c);
}

prng::SeedInfo TestSeed(prng::Backend backend) {
  prng::SeedInfo s;
  // Seed bytes 0xa0 to 0xbf, with the given backend so tests can see the backend travel.
  for (int i = 0; i < 32; ++i) s.seed[i] = static_cast<std::uint8_t>(0xa0 + i);
  s.backend = backend;
  return s;
}

// A small but complete record of every kind (N = 4, two limbs).
template <typename T>
struct Records {
  CiphertextWire<T> ct;
  CiphertextWire<T> ct_seeded;
  PlaintextWire<T> pt;
  PlainValuesWire values;
  EvaluationKeyWire<T> key;
  SparseToDenseKeyWire<T> std_key;
  ParameterWire<T> param;

  // Eight words per polynomial: N = 4 coefficients in each of two limbs.
  Records() {
    ct.parameter_set_id = 0xdeadbeef;
    ct.log_degree = 2;
    ct.num_slots = 2;
    ct.current_level = 1;
    ct.scale = 1099511627776.0;
    ct.secret_id = -1;
    ct.format = 16;
    ct.np = NPInfo(1, 1, 0);
    ct.limb_count = 2;
    ct.limb_indices = {0, 1};
    ct.coeff_start_indices = {0, 0};
    ct.coeff_end_indices = {3, 3};
    ct.chunk_sizes = {4, 4};
    // The last bx word is the largest T, so full-width words must survive both encodings.
    ct.bx = {1, 2, 3, 4, 5, 6, 7, static_cast<T>(~T{0})};
    ct.ax.ax = {8, 7, 6, 5, 4, 3, 2, 1};
    // The seeded copy differs only in carrying a seed and no ax words.
    ct_seeded = ct;
    ct_seeded.ax.ax.clear();
    ct_seeded.ax.seed = TestSeed(prng::Backend::kAes256Ctr);

    pt.parameter_set_id = 7;
    pt.log_degree = 2;
    pt.num_slots = 1;
    pt.current_level = 0;
    pt.scale = 3.5;
    pt.np = NPInfo(1, 0, 1);
    pt.mx = {9, 8, 7, 6, 5, 4, 3, 2};

    values.parameter_set_id = 5;
    values.current_level = 2;
    values.num_aux = 1;
    values.slot_period = -1;
    // -0.0 and 1e-300 check that the sign of zero and very small magnitudes survive both
    // encodings.
    values.real = {1.5, -0.0, 2.25};
    values.imag = {0.5, 1e-300, -7.0};

    key.parameter_set_id = 11;
    key.log_degree = 2;
    key.secret_id = 2;
    // A negative key index must round-trip too.
    key.idx = -44;
    key.np = NPInfo(1, 0, 1);
    key.parts.resize(2);
    key.parts[0].bx = {1, 2, 3, 4, 5, 6, 7, 8};
    // Part 0 seeded, part 1 as words, so one key carries both part forms.
    key.parts[0].ax.seed = TestSeed(prng::Backend::kShake256);
    key.parts[1].bx = {8, 7, 6, 5, 4, 3, 2, 1};
    key.parts[1].ax.ax = {1, 1, 2, 2, 3, 3, 4, 4};

    std_key.parameter_set_id = 12;
    std_key.log_degree = 2;
    std_key.secret_id = 1;
    std_key.np = NPInfo(1, 0, 1);
    std_key.bx0 = {4, 4, 3, 3, 2, 2, 1, 1};
    std_key.ax_parts.resize(3);
    // Two seeded parts with different backends, then one part as words.
    std_key.ax_parts[0].seed = TestSeed(prng::Backend::kShake128);
    std_key.ax_parts[1].seed = TestSeed(prng::Backend::kAes128Ctr);
    std_key.ax_parts[2].ax = {5, 6, 7, 8, 9, 10, 11, 12};

    param.id = 0x12345678;
    param.log_degree = 4;
    param.ring_type = 1;
    param.log_default_scale = 40;
    param.default_encryption_level = 2;
    param.level_config = {{1, 0}, {2, 0}, {3, 0}, {3, 1}};
    param.main_primes = {97, 193, 257};
    param.ter_primes = {353};
    param.aux_primes = {449, 577};
    param.additional_base = {1, 0};
    param.default_num_aux = 2;
    param.max_key_switch_aux = 30;
    param.level_specific_ks = false;
    // 1730 in Q16.16, as the packing test computes: 1730 × 65536.
    param.dense_max_log_pq = 113377280;
    param.dense_hamming_weight = 8;
    param.enable_boot = true;
    param.sparse_hamming_weight = 4;
    param.num_cts_levels = 3;
    // A negative StC count must also round-trip.
    param.num_stc_levels = -2;
  }
};

template <typename T>
class PayloadEncodingTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(PayloadEncodingTest, WordTypes);

TYPED_TEST(PayloadEncodingTest, EveryRecordRoundTripsInBothEncodings) {
  using T = TypeParam;
  const Records<T> r;
  ExpectRoundTrip<T>(r.ct);
  ExpectRoundTrip<T>(r.ct_seeded);
  ExpectRoundTrip<T>(r.pt);
  ExpectRoundTrip<T>(r.values);
  ExpectRoundTrip<T>(r.key);
  ExpectRoundTrip<T>(r.std_key);
  ExpectRoundTrip<T>(r.param);
  // Default-constructed records check that empty lists and default scalars encode and read back as
  // well.
  ExpectRoundTrip<T>(CiphertextWire<T>());
  ExpectRoundTrip<T>(PlaintextWire<T>());
  ExpectRoundTrip<T>(PlainValuesWire());
  ExpectRoundTrip<T>(EvaluationKeyWire<T>());
  ExpectRoundTrip<T>(SparseToDenseKeyWire<T>());
  ExpectRoundTrip<T>(ParameterWire<T>());

  // Spot checks of decoded fields (the byte comparison above covers the rest).
  const auto ct = ReadProto<T, CiphertextWire<T>>(Proto(r.ct_seeded));
  ASSERT_TRUE(ct.ax.seed.has_value());
  EXPECT_EQ(*ct.ax.seed, TestSeed(prng::Backend::kAes256Ctr));
  EXPECT_TRUE(ct.ax.ax.empty());
  EXPECT_EQ(ct.bx, r.ct.bx);
  EXPECT_EQ(ct.secret_id, -1);
  const auto values = ReadCereal<T, PlainValuesWire>(Cereal(r.values));
  EXPECT_EQ(values.slot_period, -1);
  EXPECT_EQ(values.imag, r.values.imag);
}

// A seeded a-part never carries its words, whatever the record's ax holds.
TYPED_TEST(PayloadEncodingTest, SeededAxDropsItsWords) {
  using T = TypeParam;
  CiphertextWire<T> ct = Records<T>().ct_seeded;
  // Words set next to a seed are dropped by both writers, so the bytes equal those of the record
  // with no words.
  ct.ax.ax = {1, 2, 3};
  EXPECT_EQ(Cereal(ct), Cereal(Records<T>().ct_seeded));
  EXPECT_EQ(Proto(ct), Proto(Records<T>().ct_seeded));
}

// Golden bytes, written from the formats' tables.
TEST(PayloadEncodingTest, GoldenBytes) {
  PlainValuesWire values;
  values.parameter_set_id = 5;
  values.current_level = 2;
  values.num_aux = 1;
  values.slot_period = 4;
  values.real = {1.5};

  CiphertextWire<unsigned int> empty_ct;  // default scalars, no lists, empty unseeded ax
  // The cereal prefix the two ciphertext goldens share; they differ only in the ax bytes that
  // follow.
  const std::string ct_head = "01 00000000 00 00000000 00 000000000000f03f ff 0000 000000000000000000000000 00 00 00 00 00 00000000";
  CiphertextWire<unsigned int> seeded_ct;
  seeded_ct.ax.seed = TestSeed(prng::Backend::kAes128Ctr);
  std::string seed_hex;
  // TestSeed's 32 bytes in hex, in order.
  for (int i = 0; i < 32; ++i) seed_hex += fmt::format("{:02x}", 0xa0 + i);

  CiphertextWire<unsigned long long> zero_ct;  // every scalar zero
  // Scale and secret_id are set to zero explicitly so that every scalar of this record is zero.
  zero_ct.scale = 0.0;
  zero_ct.secret_id = 0;
  // Differs from zero_ct only in secret_id, so its golden isolates that field's encoding.
  CiphertextWire<unsigned long long> minus_one = zero_ct;
  minus_one.secret_id = -1;
  // Named for 200, the unsigned value of the byte that -56 is written as: 256 − 56 = 200 = 0xc8.
  CiphertextWire<unsigned int> id200;
  id200.secret_id = -56;

  struct Golden {
    const char* name;
    std::string got;
    std::string want;
  };
  const Golden cases[] = {
      {"cereal_plain_values", Cereal(values),
       Hex("01 05000000 02 01 04000000 01000000 000000000000f83f 00000000")},
      {"cereal_ciphertext_unseeded_empty_ax", Cereal(empty_ct), Hex(ct_head + " 00 00000000")},
      {"cereal_ciphertext_seeded_ax", Cereal(seeded_ct), Hex(ct_head + " 01 " + seed_hex + " 02")},
      {"cereal_secret_id_minus_56", Cereal(id200).substr(19, 1), Hex("c8")},
      {"proto_plain_values_framed", Proto(values), Hex("12 08 05 10 02 18 01 20 04 2a 08 000000000000f83f")},
      {"proto_zero_ciphertext", Proto(zero_ct), Hex("06 42 00 72 02 12 00")},
      {"proto_secret_id_minus_one", Proto(minus_one), Hex("08 30 01 42 00 72 02 12 00")},
      {"proto_empty_plain_values", Proto(PlainValuesWire()), Hex("00")},
  };
  // Compares each record's bytes with its golden under the case name.
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.got, g.want);
  }
  // One secret-id byte, sign-extended on reading.
  EXPECT_EQ((ReadCereal<unsigned int, CiphertextWire<unsigned int>>(Cereal(id200)).secret_id), -56);
  std::string c8 = Cereal(empty_ct);
  c8[19] = '\xc8';
  EXPECT_EQ((ReadCereal<unsigned int, CiphertextWire<unsigned int>>(c8).secret_id), -56);
}

// Portable binary reading: byte order flag, lenient has-seed, trailing bytes.
TEST(PayloadEncodingTest, CerealReaderEdges) {
  // A flag other than 1 swaps every multi-byte scalar on this little-endian host.
  for (char flag : {'\x00', '\x07'}) {
    std::string bytes(1, flag);
    bytes += Hex("01000000 00 00 00000000 00000000 00000000");
    const PlainValuesWire w = ReadCereal<unsigned int, PlainValuesWire>(bytes);
    // A count of 1 with its four bytes swapped reads as 2^24 = 16777216.
    EXPECT_EQ(w.parameter_set_id, 16777216u);
  }
  // Bytes after the record are left in the stream.
  PlainValuesWire v;
  v.real = {2.0};
  // Reading stops at the record's end, so "tail" is left for whatever reads next.
  std::istringstream in(Cereal(v) + "tail");
  EXPECT_EQ(DeserializePlainValuesCereal(in).real, v.real);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
  // A word count at the ceiling is accepted and then needs its words.
  const std::string at_ceiling = Hex("01 00000000 00 00 000000000000000000000000 00000004");
  // The count passes the size check, so the failure comes from the archive's read of the missing
  // words, not from Fail.
  try {
    ReadCereal<unsigned int, PlaintextWire<unsigned int>>(at_ceiling);
    ADD_FAILURE() << "no exception";
  } catch (const cereal::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to read "), std::string::npos);
  }
}

// Truncated portable-binary input raises cereal::Exception with the archive's text.
TEST(PayloadEncodingTest, TruncatedCerealInputThrows) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* what;
  };
  const Case cases[] = {
      {"empty_stream", "", "Failed to read 1 bytes from input stream! Read 0"},
      {"u32_with_two_bytes", Hex("01 0500"), "Failed to read 4 bytes from input stream! Read 2"},
      {"values_cut", Hex("01 05000000 02 01 04000000 02000000 000000000000f83f"),
       "Failed to read 16 bytes from input stream! Read 8"},
  };
  // Each truncation must raise cereal's exception with its exact text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ReadCereal<unsigned int, PlainValuesWire>(c.bytes);
      ADD_FAILURE() << "no exception";
    } catch (const cereal::Exception& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
  // A 5-byte input that claims 2^26 64-bit words neither allocates them nor hangs.
  try {
    ReadCereal<unsigned long long, PlaintextWire<unsigned long long>>(
        Hex("01 00000000 00 00000000 00 0000000000000000 000000000000000000000000 00000004"));
    ADD_FAILURE() << "no exception";
  } catch (const cereal::Exception& e) {
    // The first read asks for only 65536 bytes, not the whole 2^26 × 8 bytes (512 MiB), and finds
    // none.
    EXPECT_STREQ(e.what(), "Failed to read 65536 bytes from input stream! Read 0");
  }
}

}  // namespace
}  // namespace tavorin

namespace tavorin {
namespace {

// Writes one message through the library's framing. The EXPECT_TRUE reports a failed write instead
// of passing on an empty string.
template <typename M>
std::string Framed(const M& m) {
  std::ostringstream o;
  EXPECT_TRUE(SerializeProtoMessage(m, o));
  return o.str();
}

// The smallest ciphertext message the reader accepts: np present and ax set to empty words. A
// message without ax is refused, as no_ax shows.
proto::Ciphertext ValidCiphertext() {
  proto::Ciphertext m;
  m.mutable_np();
  m.mutable_ax()->set_ax("");
  return m;
}

// Writers refuse what no reader accepts: long lists, wide secret ids.
TEST(PayloadEncodingDeathTest, WritersRefuseWhatReadersRefuse) {
  const char* kList = "ByteCountedList: too many elements for a 1-byte count";
  const char* kSecret = "SecretId: value out of the 1-byte range";
  CiphertextWire<unsigned int> limbs;
  // 256 entries, one more than a 1-byte count can hold; the other lists below are filled the same
  // way.
  limbs.limb_indices.resize(256);
  CiphertextWire<unsigned int> chunks;
  chunks.chunk_sizes.resize(256);
  ParameterWire<unsigned long long> levels;
  levels.level_config.resize(256);
  ParameterWire<unsigned int> primes;
  primes.aux_primes.resize(256);
  EvaluationKeyWire<unsigned int> parts;
  parts.parts.resize(256);
  SparseToDenseKeyWire<unsigned long long> ax_parts;
  ax_parts.ax_parts.resize(256);
  CiphertextWire<unsigned int> id200;
  // 200 and -129 lie outside the signed byte range -128 to 127.
  id200.secret_id = 200;
  EvaluationKeyWire<unsigned int> id_low;
  id_low.secret_id = -129;

  // Each writer must refuse before emitting a count or id byte that no reader would accept.
  EXPECT_FAIL(Cereal(limbs), kList);
  EXPECT_FAIL(Proto(limbs), kList);
  EXPECT_FAIL(Proto(chunks), kList);
  EXPECT_FAIL(Cereal(levels), kList);
  EXPECT_FAIL(Proto(levels), kList);
  EXPECT_FAIL(Proto(primes), kList);
  EXPECT_FAIL(Cereal(parts), kList);
  EXPECT_FAIL(Proto(parts), kList);
  EXPECT_FAIL(Proto(ax_parts), kList);
  EXPECT_FAIL(Cereal(id200), kSecret);
  EXPECT_FAIL(Proto(id200), kSecret);
  EXPECT_FAIL(Cereal(id_low), kSecret);
  EXPECT_FAIL(Proto(id_low), kSecret);

  // The limits themselves pass: 255 entries (count byte ff), ids -128 and 127.
  limbs.limb_indices.resize(255);
  // At 255 entries the count byte, at offset 35 of this record, is 0xff.
  EXPECT_EQ(Cereal(limbs)[35], '\xff');
  id200.secret_id = 127;
  id_low.secret_id = -128;
  // The limits round-trip unchanged through both encodings.
  EXPECT_EQ((ReadCereal<unsigned int, CiphertextWire<unsigned int>>(Cereal(id200)).secret_id), 127);
  EXPECT_EQ((ReadProto<unsigned int, EvaluationKeyWire<unsigned int>>(Proto(id_low)).secret_id), -128);
}

// Portable binary reader: each row is input bytes and the failure they end in.
TEST(PayloadEncodingDeathTest, CerealReaderLimits) {
  const std::string seed(32, '\x5a');
  const std::string ct_head = Hex("01 00000000 00 00000000 00 000000000000f03f ff 0000 000000000000000000000000 00 00 00 00 00 00000000");
  const std::string param_head = Hex("01 00000000 00 00 00 00 00 00 00 00 00 00 00 00000000");
  // A count past the ceiling fails through Fail before any words are read, unlike the count at the
  // ceiling above, which fails only on reading.
  EXPECT_FAIL((ReadCereal<unsigned int, PlaintextWire<unsigned int>>(
                  Hex("01 00000000 00 00000000 00 0000000000000000 000000000000000000000000 01000004"))),
              "HostVector: size exceeds sane ceiling");
  // Plain-value lists have their own ceiling and message, checked on their counts before any value
  // is read.
  EXPECT_FAIL((ReadCereal<unsigned int, PlainValuesWire>(Hex("01 00000000 00 00 00000000 01000004"))),
              "PlainValuesWire: size exceeds sane ceiling");
  EXPECT_FAIL((ReadCereal<unsigned int, PlainValuesWire>(Hex("01 00000000 00 00 00000000 00000000 01000004"))),
              "PlainValuesWire: size exceeds sane ceiling");
  // After a has-seed byte of 1 and the 32 seed bytes, a backend byte of 4 is refused.
  EXPECT_FAIL((ReadCereal<unsigned int, CiphertextWire<unsigned int>>(ct_head + "\x01"s + seed + "\x04"s)),
              "SeedInfo: backend out of range");
  // Only has-seed bytes 0 and 1 are read; 2 is refused.
  EXPECT_FAIL((ReadCereal<unsigned int, CiphertextWire<unsigned int>>(ct_head + Hex("02 00000000"))),
              "AxWire: has-seed byte out of range");
  // Boolean bytes of the parameter record accept only 0 and 1.
  EXPECT_FAIL((ReadCereal<unsigned int, ParameterWire<unsigned int>>(param_head + Hex("02"))),
              "ParameterWire: level_specific_ks out of range");
  EXPECT_FAIL((ReadCereal<unsigned int, ParameterWire<unsigned int>>(param_head + Hex("01 00000000 00000000 ff"))),
              "ParameterWire: enable_boot out of range");
  // Backend 3 and has-seed 1 read; the writer never checks the backend byte.
  const auto ct = ReadCereal<unsigned int, CiphertextWire<unsigned int>>(ct_head + "\x01"s + seed + "\x03"s);
  // Byte 3 reads as kAes256Ctr.
  EXPECT_EQ(ct.ax.seed->backend, prng::Backend::kAes256Ctr);
  CiphertextWire<unsigned int> odd = ct;
  // An enum value of 4 set in memory is written out unchanged as the last byte, though the reader
  // refuses it.
  odd.ax.seed->backend = static_cast<prng::Backend>(4);
  EXPECT_EQ(Cereal(odd).back(), '\x04');
  // A negative count in np passes the reader; the conversion rejects it.
  std::string negative = Cereal(CiphertextWire<unsigned int>());
  // Offset 22 of the default ciphertext holds num_main; four 0xff bytes read as -1.
  negative.replace(22, 4, Hex("ffffffff"));
  EXPECT_EQ((ReadCereal<unsigned int, CiphertextWire<unsigned int>>(negative).np.num_main), -1);
}

// Protobuf reader: narrowing and count checks, each with its field's name.
TEST(PayloadEncodingDeathTest, ProtoReaderNarrowing) {
  struct Case {
    const char* name;
    std::function<void(proto::Ciphertext&)> edit;
    // Each case's error names the first check its edit trips.
    const char* error;  // nullptr: reads
  };
  // Each bound pairs the last value read with the first one refused. log_degree and current_level
  // fit an unsigned byte, secret_id a signed byte and format 16 bits. Lists hold at most 255
  // entries and seeds are exactly 32 bytes. 256 limb indices of 300 show the count is checked
  // before the entries' range, and 4e9 still fits a 32-bit coefficient start index.
  const Case cases[] = {
      {"log_degree_255", [](proto::Ciphertext& m) { m.set_log_degree(255); }, nullptr},
      {"log_degree_256", [](proto::Ciphertext& m) { m.set_log_degree(256); }, "FromProto: log_degree out of range"},
      {"current_level_256", [](proto::Ciphertext& m) { m.set_current_level(256); },
       "FromProto: current_level out of range"},
      {"secret_id_-128", [](proto::Ciphertext& m) { m.set_secret_id(-128); }, nullptr},
      {"secret_id_127", [](proto::Ciphertext& m) { m.set_secret_id(127); }, nullptr},
      {"secret_id_-129", [](proto::Ciphertext& m) { m.set_secret_id(-129); }, "FromProto: secret_id out of range"},
      {"secret_id_128", [](proto::Ciphertext& m) { m.set_secret_id(128); }, "FromProto: secret_id out of range"},
      {"format_65535", [](proto::Ciphertext& m) { m.set_format(65535); }, nullptr},
      {"format_65536", [](proto::Ciphertext& m) { m.set_format(65536); }, "FromProto: format out of range"},
      {"negative_np", [](proto::Ciphertext& m) { m.mutable_np()->set_num_main(-1); }, "Negative num_main given"},
      {"limb_index_256", [](proto::Ciphertext& m) { m.add_limb_indices(256); },
       "FromProto: limb_indices out of range"},
      {"limb_count_before_limb_indices",
       [](proto::Ciphertext& m) { for (int i = 0; i < 256; ++i) m.add_limb_indices(300); },
       "FromProto: limb_count out of range"},
      {"coeff_start_4e9", [](proto::Ciphertext& m) { m.add_coeff_start_indices(4000000000u); }, nullptr},
      {"coeff_end_256", [](proto::Ciphertext& m) { for (int i = 0; i < 256; ++i) m.add_coeff_end_indices(1); },
       "coeff_end_indices: entry count exceeds Cereal's 1-byte count cap"},
      {"chunk_sizes_255", [](proto::Ciphertext& m) { for (int i = 0; i < 255; ++i) m.add_chunk_sizes(1); }, nullptr},
      {"chunk_sizes_256", [](proto::Ciphertext& m) { for (int i = 0; i < 256; ++i) m.add_chunk_sizes(1); },
       "chunk_sizes: entry count exceeds Cereal's 1-byte count cap"},
      {"bx_6_bytes", [](proto::Ciphertext& m) { m.set_bx("123456"); },
       "FromProtoBytes: byte length isn't a multiple of sizeof(word)"},
      {"no_ax", [](proto::Ciphertext& m) { m.clear_ax(); }, "FromProto(AxWire): payload oneof not set"},
      {"seed_31_bytes", [](proto::Ciphertext& m) { m.mutable_ax()->mutable_seed()->set_seed(std::string(31, 'x')); },
       "FromProto(SeedInfo): wrong seed length"},
      {"seed_33_bytes", [](proto::Ciphertext& m) { m.mutable_ax()->mutable_seed()->set_seed(std::string(33, 'x')); },
       "FromProto(SeedInfo): wrong seed length"},
      {"backend_4",
       [](proto::Ciphertext& m) {
         m.mutable_ax()->mutable_seed()->set_seed(std::string(32, 'x'));
         m.mutable_ax()->mutable_seed()->set_backend(4);
       },
       "FromProto(SeedInfo): backend out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from ValidCiphertext, so only its edit can cause the failure.
    proto::Ciphertext m = ValidCiphertext();
    c.edit(m);
    const std::string bytes = Framed(m);
    // Rows with no error need only read without failing.
    if (c.error == nullptr) {
      (void)ReadProto<unsigned int, CiphertextWire<unsigned int>>(bytes);
    } else {
      EXPECT_FAIL((ReadProto<unsigned int, CiphertextWire<unsigned int>>(bytes)), c.error);
    }
  }
  // 12 bytes of bx are three 32-bit words but not a whole number of 64-bit ones.
  proto::Ciphertext twelve = ValidCiphertext();
  twelve.set_bx("123456789012");
  // 12 bytes are 3 × 4 for 32-bit words but 1.5 × 8 for 64-bit ones.
  EXPECT_EQ((ReadProto<unsigned int, CiphertextWire<unsigned int>>(Framed(twelve)).bx.size()), 3u);
  EXPECT_FAIL((ReadProto<unsigned long long, CiphertextWire<unsigned long long>>(Framed(twelve))),
              "FromProtoBytes: byte length isn't a multiple of sizeof(word)");
  // A missing np reads as (0, 0, 0); an empty stream is a parse failure.
  const auto no_np = [] {
    proto::Ciphertext m = ValidCiphertext();
    m.clear_np();
    return ReadProto<unsigned int, CiphertextWire<unsigned int>>(Framed(m));
  }();
  // The missing np has a total count of zero.
  EXPECT_EQ(no_np.np.GetNumTotal(), 0);
  // An empty stream has not even a frame, so the parse fails. The empty PlainValues message still
  // writes one byte.
  EXPECT_FAIL((ReadProto<unsigned int, CiphertextWire<unsigned int>>("")),
              "DeserializeCiphertextProto: failed to parse");
  // A message cut short fails to parse as well.
  EXPECT_FAIL((ReadProto<unsigned int, PlainValuesWire>(Hex("05 08 05 10"))),
              "DeserializePlainValuesProto: failed to parse");
}

TEST(PayloadEncodingDeathTest, ProtoReaderListsAndParameter) {
  proto::EvaluationKey key;
  key.mutable_np();
  for (int i = 0; i < 255; ++i) key.add_parts()->mutable_ax()->set_ax("");
  // 255 parts read.
  EXPECT_EQ((ReadProto<unsigned int, EvaluationKeyWire<unsigned int>>(Framed(key)).parts.size()), 255u);
  key.add_parts()->mutable_ax()->set_ax("");
  // A 256th part is refused.
  EXPECT_FAIL((ReadProto<unsigned int, EvaluationKeyWire<unsigned int>>(Framed(key))),
              "FromProto(EvaluationKey): too many parts");
  proto::SparseToDenseKey std_key;
  // 256 ax parts are refused the same way.
  for (int i = 0; i < 256; ++i) std_key.add_ax_parts()->set_ax("");
  EXPECT_FAIL((ReadProto<unsigned int, SparseToDenseKeyWire<unsigned int>>(Framed(std_key))),
              "FromProto(SparseToDenseKey): too many ax_parts");

  struct Case {
    const char* name;
    std::function<void(proto::Parameter&)> edit;
    const char* error;
  };
  // level_config travels as 2 bytes per entry: 510 bytes are 255 entries, 511 is odd and 512 would
  // be 256. A 32-bit main prime takes 4 bytes, so 1020 bytes are 255 primes and 1024 are 256.
  const Case cases[] = {
      {"level_config_510", [](proto::Parameter& m) { m.set_level_config(std::string(510, '\1')); }, nullptr},
      {"level_config_511", [](proto::Parameter& m) { m.set_level_config(std::string(511, '\1')); },
       "UnpackLevelConfigBytes: byte length isn't a multiple of 2"},
      {"level_config_512", [](proto::Parameter& m) { m.set_level_config(std::string(512, '\1')); },
       "UnpackLevelConfigBytes: entry count exceeds Cereal's 1-byte count cap"},
      {"main_primes_255", [](proto::Parameter& m) { m.set_main_primes(std::string(4 * 255, '\1')); }, nullptr},
      {"main_primes_256", [](proto::Parameter& m) { m.set_main_primes(std::string(4 * 256, '\1')); },
       "FromProtoBytes: element count exceeds ceiling"},
      {"ring_type_checked_last",
       [](proto::Parameter& m) {
         // With both ring_type and default_num_aux out of range, default_num_aux is reported, so
         // ring_type is checked after it.
         m.set_ring_type(256);
         m.set_default_num_aux(256);
       },
       "FromProto: default_num_aux out of range"},
      {"ring_type_256", [](proto::Parameter& m) { m.set_ring_type(256); }, "FromProto: ring_type out of range"},
      {"additional_base_ter", [](proto::Parameter& m) { m.set_additional_base_ter(999); },
       "FromProto: additional_base_ter out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Parameter m;
    c.edit(m);
    if (c.error == nullptr) {
      (void)ReadProto<unsigned int, ParameterWire<unsigned int>>(Framed(m));
    } else {
      EXPECT_FAIL((ReadProto<unsigned int, ParameterWire<unsigned int>>(Framed(m))), c.error);
    }
  }
  proto::PlainValues values;
  // 256 aux limbs exceed the one-byte range.
  values.set_num_aux(256);
  EXPECT_FAIL((ReadProto<unsigned int, PlainValuesWire>(Framed(values))), "FromProto: num_aux out of range");
}

// A seed with backend 0 carries no backend field and reads as backend 0.
TEST(PayloadEncodingTest, ProtoSeedBackendZeroIsImplicit) {
  AxWire<unsigned int> ax;
  ax.seed = TestSeed(prng::Backend::kShake128);
  const proto::AxWire m = ToProto(ax);
  // The encoded AxWire holds only the seed's bytes behind their headers. A backend of 0 is
  // protobuf's default, so it isn't written, and reading gives 0 back.
  EXPECT_EQ(m.SerializeAsString(), Hex("0a 22 0a 20") + m.seed().seed());
  EXPECT_EQ(FromProto<unsigned int>(m).seed, ax.seed);
}

}  // namespace
}  // namespace tavorin
