// The one-pass message paths against the record path they stand beside:
// every kind sent both ways gives the same bytes and is received both ways
// into the same container; the protobuf walk agrees with the runtime's parse
// on mutated and re-encoded messages.
#include "wire/wire_message_internal.h"

#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "death_test.h"
#include "tavorin/cereal_encoding.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

template <typename T>
class WireMessageTest : public ::testing::Test {};
template <typename T>
class WireMessageDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Each typed test below runs once for each of the two word types, so every check is made for
// 32-bit and 64-bit words alike.
TYPED_TEST_SUITE(WireMessageTest, WordTypes);
TYPED_TEST_SUITE(WireMessageDeathTest, WordTypes);

template <typename T>
std::vector<T> Words(const DeviceVector<T>& v) {
  // Copies the v.size() words starting at v.data() into a host vector, so EXPECT_EQ can compare
  // two polynomials' contents and print them when they differ.
  return std::vector<T>(v.data(), v.data() + v.size());
}

// The record path of a message: the payload record through the record
// encoder, behind the tag.
template <typename Record, typename Cereal, typename Proto>
std::string RecordMessage(WireSerializer s, WireKind kind, std::uint32_t index, const Record& record, Cereal cereal,
                          Proto proto) {
  // The record path: a complete record is written to a stream by the serializer's own encoder, and
  // only then is the tag added. The direct Send functions must give byte-identical output.
  std::ostringstream out;
  // The encoder is chosen only by s. kind and index are passed through to WrapWireTag unchecked,
  // so the caller must pair each kind with the matching record encoders.
  if (s == WireSerializer::kCereal) {
    cereal(out, record);
  } else {
    proto(out, record);
  }
  // The tag carries the serializer, kind and index in front of the payload.
  return WrapWireTag(s, kind, index, out.str());
}

// The record path of a receipt: the record decoder over the payload.
template <typename Record, typename Cereal, typename Proto>
Record RecordOf(const std::string& message, Cereal cereal, Proto proto) {
  // Everything after the fixed-size tag is handed to the decoder, including any trailing bytes a
  // caller appends.
  std::istringstream in(message.substr(kWireTagBytes));
  // The serializer is read from the message's own tag, not passed in, so one call decodes
  // whichever encoding was sent.
  return ParseWireTag(message).serializer == WireSerializer::kCereal ? cereal(in) : proto(in);
}

template <typename T>
void ExpectSameCiphertext(const Ciphertext<T>& got, const Ciphertext<T>& want) {
  // Both polynomials are compared word by word. Scale, slot count, secret id, total NP count and
  // parameters must match too.
  EXPECT_EQ(Words(got.Bx()), Words(want.Bx()));
  EXPECT_EQ(Words(got.Ax()), Words(want.Ax()));
  EXPECT_EQ(got.GetScale(), want.GetScale());
  EXPECT_EQ(got.GetNumSlots(), want.GetNumSlots());
  EXPECT_EQ(got.GetSecretId(), want.GetSecretId());
  EXPECT_EQ(got.GetNP().GetNumTotal(), want.GetNP().GetNumTotal());
  EXPECT_EQ(got.GetParameters(), want.GetParameters());
  // Only got's seed is checked. A received ciphertext, even one whose a-part came as a seed, must
  // hold that a-part as words and keep no seed.
  EXPECT_FALSE(got.GetSeed().has_value());
}

template <typename T>
void ExpectSameKey(const EvaluationKey<T>& got, const EvaluationKey<T>& want) {
  // Asserted first because the loop below indexes got up to want's beta; a shorter got would be
  // read out of range.
  ASSERT_EQ(got.GetBeta(), want.GetBeta());
  EXPECT_EQ(got.GetSecretId(), want.GetSecretId());
  EXPECT_EQ(got.GetNP().GetNumTotal(), want.GetNP().GetNumTotal());
  for (int r = 0; r < want.GetBeta(); ++r) {
    EXPECT_EQ(Words(got.Bx(r)), Words(want.Bx(r)));
    EXPECT_EQ(Words(got.Ax(r)), Words(want.Ax(r)));
    // Every part must come back with its words only and no seed left attached.
    EXPECT_FALSE(got.GetSeeds()[r].has_value());
  }
}

prng::Seed FixedSeed(std::uint8_t first) {
  prng::Seed s{};
  // Bytes run first, first+5, first+10 and so on, wrapping modulo 256. For first=7 they begin 7,
  // 12, 17. Different first values keep the client's seed apart from the seeds in the hand-built
  // records.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + 5 * i);
  return s;
}

// A client with its basic keys (the sparse-to-dense key among them) and a
// rotation key, and one ciphertext and one plaintext of it.
template <typename T>
struct Client {
  // Members are built in declaration order: p, then ctx from *p, then ct from ctx. Reordering
  // these lines would read an unbuilt member.
  std::unique_ptr<Parameter<T>> p = testkit::Tiny<T>(5);
  std::shared_ptr<ClientContext<T>> ctx = ClientContext<T>::Create(*p);
  std::unique_ptr<UserInterface<T>> ui;
  // Created empty here; the constructor fills it by encrypting re and im at the top level.
  Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  Plaintext<T> pt{NPInfo(0, 0, 0), -1, RingType::kStandard};
  std::vector<double> re{0.5, -0.25, 0.125}, im{0.0, 0.75, -0.5};

  explicit Client(bool seeded) {
    // The seeded flag is handed to the client. The ciphertext test below expects ax_from_seed on
    // receipt to equal it, so a seeded client sends its a-part as a seed.
    ui = std::make_unique<UserInterface<T>>(ctx, seeded, prng::Backend::kAes256Ctr, true, FixedSeed(7));
    // A rotation key by 1 at the top level in the default mode. It sits in the evk map beside the
    // basic keys and is sent as an evaluation key.
    ui->PrepareRotationKey(1, p->NativeSecretId(), p->MaxLevel(), false, KeyMode::kDefaultKey);
    ui->EncryptMessage(ct, re, im, p->MaxLevel());
    // Encoded at level 2, with the scale of level 2, so the plaintext rows below send it with
    // level 2.
    ctx->encoder_.EncodeSlots(pt, 2, p->GetScale(2), re, im, 1, 0);
  }
};

// Every kind, both encodings, from a seeded and an unseeded client: the bytes
// of the two paths are equal, and so are the containers received from them.
TYPED_TEST(WireMessageTest, EveryKindTakesBothPathsAlike) {
  using T = TypeParam;
  // A fresh client for each flag, so the seeded and unseeded runs share no keys or ciphertexts.
  for (bool seeded : {false, true}) {
    Client<T> c(seeded);
    const Parameter<T>& p = *c.p;
    for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
      SCOPED_TRACE(::testing::Message() << "seeded " << seeded << " serializer " << static_cast<int>(s));
      // One message kind: record holds the record path's bytes and direct holds the Send
      // function's bytes. same_receipt checks that the direct receiver and the record decoder
      // rebuild the same container from a message.
      struct Row {
        const char* name;
        std::string record;
        std::string direct;
        std::function<void(const std::string&)> same_receipt;
      };
      std::vector<Row> rows;
      rows.push_back({"parameter",
                      RecordMessage(s, WireKind::kParameter, 0, ToPayload(p, true, 1, 0),
                                    SerializeParameterCereal<T>, SerializeParameterProto<T>),
                      SendParameter(s, p, true, 1, 0), [&](const std::string& m) {
                        const ParameterFile<T> got = ReceiveParameter<T>(m);
                        const ParameterFile<T> want = FromPayload(RecordOf<ParameterWire<T>>(
                            m, DeserializeParameterCereal<T>, DeserializeParameterProto<T>));
                        // Parameters are compared by their set id rather than field by field.
                        EXPECT_EQ(ParameterSetId(got.parameter), ParameterSetId(want.parameter));
                        EXPECT_EQ(got.num_remaining_boot_levels, want.num_remaining_boot_levels);
                      }});
      rows.push_back({"ciphertext",
                      RecordMessage(s, WireKind::kCiphertext, 77, ToPayload(c.ct, p, p.NPToLevel(c.ct.GetNP()), true),
                                    SerializeCiphertextCereal<T>, SerializeCiphertextProto<T>),
                      SendCiphertext(s, p, c.ct, true, 77), [&](const std::string& m) {
                        const ReceivedCiphertext<T> got = ReceiveCiphertext(p, m);
                        const CiphertextWire<T> wire =
                            RecordOf<CiphertextWire<T>>(m, DeserializeCiphertextCereal<T>, DeserializeCiphertextProto<T>);
                        ExpectSameCiphertext(got.ciphertext, FromPayload(wire, p));
                        EXPECT_EQ(got.ax_from_seed, seeded);
                        EXPECT_TRUE(got.format_flag);
                        EXPECT_EQ(got.index, 77u);
                      }});
      rows.push_back({"plaintext",
                      RecordMessage(s, WireKind::kPlaintext, 5, ToPayload(c.pt, p, 2), SerializePlaintextCereal<T>,
                                    SerializePlaintextProto<T>),
                      SendPlaintext(s, p, c.pt, 2, 5), [&](const std::string& m) {
                        const Indexed<Plaintext<T>> got = ReceivePlaintext(p, m);
                        const Plaintext<T> want = FromPayload(
                            RecordOf<PlaintextWire<T>>(m, DeserializePlaintextCereal<T>, DeserializePlaintextProto<T>), p);
                        EXPECT_EQ(Words(got.value.Mx()), Words(want.Mx()));
                        EXPECT_EQ(got.value.GetNP().GetNumTotal(), want.GetNP().GetNumTotal());
                        EXPECT_EQ(got.value.GetScale(), want.GetScale());
                      }});
      for (bool complex : {false, true}) {
        const std::vector<double> imag = complex ? c.im : std::vector<double>{};
        rows.push_back({complex ? "plain_values_complex" : "plain_values_real",
                        RecordMessage(s, WireKind::kPlainValues, 9, ToPayload(c.re, imag, p, 1, 1, 0),
                                      SerializePlainValuesCereal, SerializePlainValuesProto),
                        SendPlainValues(s, p, c.re, imag, 1, 1, 0, 9), [&, imag](const std::string& m) {
                          const Indexed<PlainValuesWire> got = ReceivePlainValuesWire(m);
                          EXPECT_EQ(got.value.real, c.re);
                          EXPECT_EQ(got.value.imag, imag);
                          // The decoded values are also encoded through the context, using the
                          // receiver for s. The result must match FromPayload of the record
                          // decoded from the same message.
                          const Indexed<Plaintext<T>> encoded = s == WireSerializer::kCereal
                                                                   ? ReceivePlainValuesCereal(*c.ctx, m)
                                                                   : ReceivePlainValuesProto(*c.ctx, m);
                          const Plaintext<T> want = FromPayload(
                              RecordOf<PlainValuesWire>(m, DeserializePlainValuesCereal, DeserializePlainValuesProto),
                              *c.ctx);
                          EXPECT_EQ(Words(encoded.value.Mx()), Words(want.Mx()));
                        }});
      }
      // Every key of the client's map gets a row. The sparse-to-dense key has its own kind and
      // payload; all others go as evaluation keys with tag index 0 and their map index in the
      // payload.
      for (const auto& [index, key] : c.ui->GetEvkMap()) {
        if (index.index == EvkMap<T>::kSparseToDenseKeyIndex) {
          rows.push_back({"sparse_to_dense_key",
                          RecordMessage(s, WireKind::kSparseToDenseKey, 0, ToSparseToDenseKeyPayload(key, p),
                                        SerializeSparseToDenseKeyCereal<T>, SerializeSparseToDenseKeyProto<T>),
                          SendSparseToDenseKey(s, p, key), [&](const std::string& m) {
                            ExpectSameKey(ReceiveSparseToDenseKey(p, m),
                                          FromSparseToDenseKeyPayload(
                                              RecordOf<SparseToDenseKeyWire<T>>(m, DeserializeSparseToDenseKeyCereal<T>,
                                                                                DeserializeSparseToDenseKeyProto<T>),
                                              p));
                          }});
        } else {
          // A plain copy of the map index, captured by value by the lambda.
          const int key_index = index.index;
          rows.push_back({"evaluation_key",
                          RecordMessage(s, WireKind::kEvaluationKey, 0, ToPayload(key, p, key_index),
                                        SerializeEvaluationKeyCereal<T>, SerializeEvaluationKeyProto<T>),
                          SendEvaluationKey(s, p, key, key_index), [&, key_index](const std::string& m) {
                            const ReceivedEvaluationKey<T> got = ReceiveEvaluationKey(p, m);
                            EXPECT_EQ(got.index.index, key_index);
                            ExpectSameKey(got.key,
                                          FromPayload(RecordOf<EvaluationKeyWire<T>>(m, DeserializeEvaluationKeyCereal<T>,
                                                                                     DeserializeEvaluationKeyProto<T>),
                                                      p));
                          }});
        }
      }
      // Five rows are added without keys, so this demands at least three keys from the map.
      ASSERT_GE(rows.size(), 8u);
      // The sparse-to-dense path is tested only if that key is present, so its absence fails here.
      EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                              [](const Row& r) { return std::string(r.name) == "sparse_to_dense_key"; }));
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Direct and record paths must produce the same bytes for every kind, serializer and
        // seeding.
        EXPECT_EQ(row.direct, row.record);
        // Receipt is checked on the direct message. Since the bytes are equal, this covers the
        // record message too.
        row.same_receipt(row.direct);
        // Trailing bytes are not read by either path.
        row.same_receipt(row.direct + std::string(3, '\x07'));
      }
    }
  }
}

// Input the direct readers leave to the record path is read exactly as before:
// portable binary in the other byte order, and input cut short.
TYPED_TEST(WireMessageTest, RecordPathTakesWhatTheScannersLeave) {
  using T = TypeParam;
  // Unseeded, so both polynomials are sent as words. The byte walk below relies on this when it
  // reads a word count after the has-seed byte.
  Client<T> c(false);
  const Parameter<T>& p = *c.p;
  // Words and counts written big-endian behind a flag of 0.
  CiphertextWire<T> wire = ToPayload(c.ct, p, p.NPToLevel(c.ct.GetNP()), false);
  // Flag false matches the wire built above, so the converted message decodes to that wire's
  // ciphertext.
  const std::string little = SendCiphertext(WireSerializer::kCereal, p, c.ct, false, 3);
  std::string big = little;
  std::size_t at = kWireTagBytes;
  // Cereal's portable binary starts with a byte-order flag. Writing 0 declares everything that
  // follows big-endian, so each multi-byte value is reversed below.
  big[at++] = 0;
  // Reverses the n bytes at at and moves past them. For 1-byte fields this only advances.
  auto swap = [&](std::size_t n) {
    std::reverse(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(at + n));
    at += n;
  };
  // The widths of the record's fixed head fields in written order, 34 bytes in all.
  for (std::size_t n : {4, 1, 4, 1, 8, 1, 2, 4, 4, 4, 1}) swap(n);
  // Four lists, each behind a one-byte count that needs no reversal. List 0 holds 1-byte elements,
  // the others 4-byte ones.
  for (int list = 0; list < 4; ++list) {
    const std::size_t count = static_cast<unsigned char>(big[at++]);
    for (std::size_t i = 0; i < count; ++i) swap(list == 0 ? 1 : 4);
  }
  for (int poly = 0; poly < 2; ++poly) {
    if (poly == 1) ++at;  // has-seed byte
    // The 4-byte word count is read from little in its written order, then reversed in big. Each
    // of count words of sizeof(T) bytes follows.
    std::uint32_t count = 0;
    std::memcpy(&count, little.data() + at, 4);
    swap(4);
    for (std::uint32_t i = 0; i < count; ++i) swap(sizeof(T));
  }
  // The walk must cover the payload exactly. Any change to the cereal layout fails here, before
  // the receive check.
  ASSERT_EQ(at, big.size());
  // The big-endian message must decode to the same ciphertext as the original record.
  ExpectSameCiphertext(ReceiveCiphertext(p, big).ciphertext, FromPayload(wire, p));

  // Cut short anywhere: the record reader's exception, with its text.
  for (std::size_t cut : {std::size_t{6}, std::size_t{20}, little.size() / 2, little.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string shortened = little.substr(0, cut);
    std::string want, got;
    try {
      // The record path's exception text, used as the expected value.
      RecordOf<CiphertextWire<T>>(shortened, DeserializeCiphertextCereal<T>, DeserializeCiphertextProto<T>);
    } catch (const cereal::Exception& e) {
      want = e.what();
    }
    try {
      // Any exception of another type escapes the try and fails the test.
      ReceiveCiphertext(p, shortened);
    } catch (const cereal::Exception& e) {
      got = e.what();
    }
    // Non-empty proves the record path really rejects this prefix, so the comparison below is not
    // between two empty strings.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// ---- The protobuf walk against the runtime's parse ----

using wire_detail::Payload;
using wire_detail::ProtoMessage;
using wire_detail::ProtoWalk;

Payload Span(const std::string& s) {
  // A view of s's bytes without a copy. It is valid only while s is alive and unchanged.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return {b, b + s.size()};
}
// Copies r.size bytes from r.bytes. Walk runs point into the body they were found in.
std::string Str(const wire_detail::ProtoRun& r) { return std::string(reinterpret_cast<const char*>(r.bytes), r.size); }

std::string Varint(std::uint64_t v) {
  std::string out;
  // Base-128, low groups first, with the top bit set on every byte but the last. 300 gives 0xAC
  // 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Field(int number, int type, const std::string& value) {
  // The key is number<<3|type. Only type 2 gets a length prefix; for other types value must
  // already be the raw field body. A group (type 3) also needs its end-group tag appended by the
  // caller. Field(1, 0, "\x05") gives 0x08 0x05.
  return Varint(static_cast<std::uint64_t>(number) << 3 | type) + (type == 2 ? Varint(value.size()) : "") + value;
}

// TopFields splits a well-formed message into its top-level fields.
std::vector<std::string> TopFields(const std::string& m) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Reads one varint at i and advances i past it. There are no bounds checks, so the input must be
  // well formed.
  auto varint = [&]() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(m[i++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  };
  while (i < m.size()) {
    const std::size_t start = i;
    const std::uint64_t tag = varint();
    // Varint, fixed64 and fixed32 are skipped by size. Every other type is read as
    // length-delimited, so the input must hold no groups.
    switch (tag & 7) {
      case 0: varint(); break;
      case 1: i += 8; break;
      case 5: i += 4; break;
      default: i += varint(); break;
    }
    // Each piece is a tag with its value, so the pieces can be reordered or repeated and still
    // form a valid encoding.
    out.push_back(m.substr(start, i - start));
  }
  return out;
}

// The walk's result for one message body against the runtime's: the same
// verdict, and for an accepted body the same fields.
void ExpectWalkMatches(const std::string& body, const proto::Ciphertext&) {
  // The unnamed second argument only selects this overload by message type. The runtime's parse is
  // the reference for both the verdict and the fields.
  proto::Ciphertext full;
  const bool ok = full.ParseFromString(body);
  ProtoMessage<proto::Ciphertext> w;
  const ProtoWalk walk = wire_detail::WalkProto(Span(body), w);
  // Asserted so a differing verdict stops before fields of a rejected walk are read. A rejected
  // body ends the check with matching verdicts.
  ASSERT_EQ(walk == ProtoWalk::kOk, ok);
  if (!ok) return;
  EXPECT_EQ(Str(w.words), full.bx());
  EXPECT_EQ(w.ax.which, full.ax().payload_case());
  EXPECT_EQ(w.ax.seed.SerializeAsString(), full.ax().seed().SerializeAsString());
  EXPECT_EQ(Str(w.ax.ax), full.ax().ax());
  // With the bulk fields cleared, whatever else the runtime kept, unknown fields included, must
  // serialize exactly as the walk's head.
  full.clear_bx();
  full.clear_ax();
  EXPECT_EQ(w.head.SerializeAsString(), full.SerializeAsString());
}
void ExpectWalkMatches(const std::string& body, const proto::EvaluationKey&) {
  proto::EvaluationKey full;
  const bool ok = full.ParseFromString(body);
  ProtoMessage<proto::EvaluationKey> w;
  const ProtoWalk walk = wire_detail::WalkProto(Span(body), w);
  ASSERT_EQ(walk == ProtoWalk::kOk, ok);
  if (!ok) return;
  // Asserted before the part arrays are indexed by the runtime's count.
  ASSERT_EQ(w.part_count, static_cast<std::size_t>(full.parts_size()));
  for (int i = 0; i < full.parts_size(); ++i) {
    EXPECT_EQ(Str(w.part_words[i]), full.parts(i).bx());
    EXPECT_EQ(w.part_ax[i].which, full.parts(i).ax().payload_case());
    EXPECT_EQ(w.part_ax[i].seed.SerializeAsString(), full.parts(i).ax().seed().SerializeAsString());
    EXPECT_EQ(Str(w.part_ax[i].ax), full.parts(i).ax().ax());
  }
  full.clear_parts();
  EXPECT_EQ(w.head.SerializeAsString(), full.SerializeAsString());
}
void ExpectWalkMatches(const std::string& body, const proto::SparseToDenseKey&) {
  proto::SparseToDenseKey full;
  const bool ok = full.ParseFromString(body);
  ProtoMessage<proto::SparseToDenseKey> w;
  const ProtoWalk walk = wire_detail::WalkProto(Span(body), w);
  ASSERT_EQ(walk == ProtoWalk::kOk, ok);
  if (!ok) return;
  EXPECT_EQ(Str(w.words), full.bx0());
  // The a-parts stand alone here, apart from the single bx0 run.
  ASSERT_EQ(w.part_count, static_cast<std::size_t>(full.ax_parts_size()));
  for (int i = 0; i < full.ax_parts_size(); ++i) {
    EXPECT_EQ(w.part_ax[i].which, full.ax_parts(i).payload_case());
    EXPECT_EQ(w.part_ax[i].seed.SerializeAsString(), full.ax_parts(i).seed().SerializeAsString());
    EXPECT_EQ(Str(w.part_ax[i].ax), full.ax_parts(i).ax());
  }
  full.clear_bx0();
  full.clear_ax_parts();
  EXPECT_EQ(w.head.SerializeAsString(), full.SerializeAsString());
}
void ExpectWalkMatches(const std::string& body, const proto::Plaintext&) {
  proto::Plaintext full;
  const bool ok = full.ParseFromString(body);
  ProtoMessage<proto::Plaintext> w;
  const ProtoWalk walk = wire_detail::WalkProto(Span(body), w);
  ASSERT_EQ(walk == ProtoWalk::kOk, ok);
  if (!ok) return;
  EXPECT_EQ(Str(w.words), full.mx());
  full.clear_mx();
  EXPECT_EQ(w.head.SerializeAsString(), full.SerializeAsString());
}

// Variants of a message that any protobuf writer may produce or a peer may
// forge: fields reordered, repeated, interleaved with unknown fields of every
// wire type (groups nested), an a-part split over occurrences, overlong tags;
// then every one cut short and with single bytes changed.
template <typename M>
void ExpectWalkMatchesOnVariants(const M& message, int ax_field, std::vector<std::string> extra = {}) {
  // Fields of the canonical encoding, which every variant below reuses.
  const std::vector<std::string> fields = TopFields(message.SerializeAsString());
  // Unknown fields numbered 99 to 103, one of each wire type. The group holds a varint and an
  // empty nested group.
  const std::string unknown = Field(99, 0, Varint(300)) + Field(100, 5, "abcd") + Field(101, 1, "abcdefgh") +
                              Field(102, 2, "xyz") + Field(103, 3, Field(1, 0, "\x05") + Field(2, 3, "") + Varint(2 << 3 | 4)) +
                              Varint(103 << 3 | 4);  // group 103 holding a varint and an empty group
  std::vector<std::string> bodies;
  std::string joined, reversed, doubled, mixed;
  for (const std::string& f : fields) joined += f;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed += *it;
  for (const std::string& f : fields) doubled += f + f;
  for (const std::string& f : fields) mixed += unknown + f;
  // Canonical order, reversed order, each field twice, and unknown fields around every field.
  bodies = {joined, reversed, doubled, mixed + unknown};
  // The a-part twice more, as a seed and as words, and a wrong wire type for it.
  const std::string seed = Field(1, 2, Field(1, 2, std::string(32, 's')) + Field(2, 0, "\x02"));
  const std::string words = Field(2, 2, std::string(16, 'w'));
  // Extra occurrences of the a-part field after the canonical one. The walk must combine repeated
  // occurrences exactly as the runtime does.
  bodies.push_back(joined + Field(ax_field, 2, words) + Field(ax_field, 2, seed));
  bodies.push_back(joined + Field(ax_field, 2, seed) + Field(ax_field, 2, Field(1, 2, Field(2, 0, "\x01"))));
  // A varint under the a-part's number, then an a-part with unknown fields before its words.
  bodies.push_back(joined + Field(ax_field, 0, "\x01") + Field(ax_field, 2, unknown + words));
  // 0x88 0x80 0x00 is field 1's varint tag padded to three bytes, followed by the value 7.
  bodies.push_back("\x88\x80\x00\x07" + joined);  // field 1 under a three-byte tag
  for (const std::string& e : extra) bodies.push_back(joined + e);
  // Only bodies up to here are cut and mutated, so derived bodies are not mutated again.
  const std::size_t structured = bodies.size();
  // A fixed seed, so every run checks the same mutations.
  std::mt19937 rng(12345);
  for (std::size_t b = 0; b < structured; ++b) {
    const std::string body = bodies[b];
    // About 40 prefixes per body, starting with the empty one. A 200-byte body steps by 6, giving
    // 34 prefixes.
    for (std::size_t cut = 0; cut < body.size(); cut += 1 + body.size() / 40) bodies.push_back(body.substr(0, cut));
    for (int k = 0; k < 60; ++k) {
      std::string mutated = body;
      // One byte is overwritten with a random value, which may equal the old one.
      mutated[rng() % mutated.size()] = static_cast<char>(rng());
      bodies.push_back(mutated);
    }
  }
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    SCOPED_TRACE(::testing::Message() << "body " << b);
    // message only selects the ExpectWalkMatches overload; each body is parsed on its own.
    ExpectWalkMatches(bodies[b], message);
  }
}

TEST(WireMessageTest, ProtobufWalkAgreesWithTheRuntime) {
  CiphertextWire<unsigned int> ct;
  ct.parameter_set_id = 9;
  ct.log_degree = 1;
  ct.scale = 2.5;
  ct.secret_id = -1;
  ct.np = NPInfo(1, 1, 0);
  ct.limb_indices = {0, 1};
  // 200 needs a two-byte varint.
  ct.chunk_sizes = {2, 200};
  // A word whose bytes all have the top bit set.
  ct.bx = {1, 2, 3, 0x80808080};
  ct.ax.ax = {5, 6, 7, 8};
  // 14 is the field number used for the extra a-part occurrences.
  ExpectWalkMatchesOnVariants(ToProto(ct), 14);
  ct.ax.ax.clear();
  // The same record with a seed in place of a-part words, so both cases of the a-part are walked.
  ct.ax.seed = prng::SeedInfo{FixedSeed(1), prng::Backend::kShake256};
  ExpectWalkMatchesOnVariants(ToProto(ct), 14);

  EvaluationKeyWire<unsigned int> key;
  key.parameter_set_id = 3;
  key.idx = -7;
  key.np = NPInfo(1, 0, 1);
  key.parts.resize(2);
  key.parts[0].bx = {1, 2, 3, 4};
  key.parts[0].ax.seed = prng::SeedInfo{FixedSeed(2), prng::Backend::kAes128Ctr};
  key.parts[1].bx = {5, 6, 7, 8};
  key.parts[1].ax.ax = {9, 10, 11, 12};
  // A part whose bx and a-part come twice, with unknown fields between.
  const std::string part = Field(1, 2, "12345678") + Field(2, 2, Field(2, 2, "wwww")) + Field(99, 0, "\x01") +
                           Field(2, 2, Field(1, 2, Field(1, 2, std::string(32, 's')))) + Field(1, 2, "87654321");
  // 99 is among the unknown numbers. The extra bodies add a field-7 entry whose bx and a-part each
  // occur twice with an unknown field between, and an empty one.
  ExpectWalkMatchesOnVariants(ToProto(key), 99, {Field(7, 2, part), Field(7, 2, "")});

  SparseToDenseKeyWire<unsigned int> compact;
  compact.log_degree = 1;
  compact.np = NPInfo(1, 0, 1);
  compact.bx0 = {1, 2, 3, 4};
  compact.ax_parts.resize(2);
  compact.ax_parts[0].seed = prng::SeedInfo{FixedSeed(3), prng::Backend::kShake128};
  compact.ax_parts[1].ax = {4, 3, 2, 1};
  ExpectWalkMatchesOnVariants(ToProto(compact), 6);

  PlaintextWire<unsigned int> pt;
  pt.parameter_set_id = 1;
  pt.np = NPInfo(2, 0, 0);
  pt.mx = {1, 2, 3, 4};
  ExpectWalkMatchesOnVariants(ToProto(pt), 7);
}

// The end to end: re-encoded and deeply nested messages are received as the
// record path receives them (nesting beyond the walk's depth goes to the runtime).
TYPED_TEST(WireMessageTest, ReencodedProtobufIsReceivedAsByTheRecordPath) {
  using T = TypeParam;
  // Seeded, so the record's a-part is a seed and receipt must expand it.
  Client<T> c(true);
  const Parameter<T>& p = *c.p;
  const CiphertextWire<T> wire = ToPayload(c.ct, p, p.NPToLevel(c.ct.GetNP()), false);
  // Fields of the canonical encoding. Reversing them gives an encoding the direct path did not
  // write but must still read.
  const std::vector<std::string> fields = TopFields(ToProto(wire).SerializeAsString());
  std::string reversed, nested;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed += *it;
  // Eighty nested groups under field 50, each iteration wrapping the previous one in a start and
  // end tag.
  for (int depth = 0; depth < 80; ++depth) nested = Field(50, 3, nested) + Varint(50 << 3 | 4);
  for (const std::string& body : {reversed, nested + reversed}) {
    // Inside the tag, the protobuf body is preceded by its varint length.
    const std::string message = WrapWireTag(WireSerializer::kProto, WireKind::kCiphertext, 1, Varint(body.size()) + body);
    // Both bodies must yield the ciphertext decoded from the record, with the seed expanded.
    ExpectSameCiphertext(ReceiveCiphertext(p, message).ciphertext, FromPayload(wire, p));
  }
}

}  // namespace
}  // namespace tavorin
