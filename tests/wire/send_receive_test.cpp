// Messages end to end: send and receive of every kind, key maps, chains of
// rings, and an evaluator's stand-in in a second process.
#include "tavorin/send_receive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cereal/details/helpers.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "death_test.h"
#include "tavorin/byte_file.h"
#include "tavorin/cereal_encoding.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

namespace fs = std::filesystem;
using U = unsigned long long;

// Each byte is first + 3i, wrapped modulo 256 by the cast. Ring passes its log degree, so rings of
// different degree get different seeds, and each run rebuilds the same keys.
prng::Seed FixedSeed(std::uint8_t first) {
  prng::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + 3 * i);
  return s;
}

template <typename T>
std::vector<T> Words(const DeviceVector<T>& v) {
  return std::vector<T>(v.data(), v.data() + v.size());
}

// ExpectSameMap: same indices, every row's B and A word for word.
template <typename T>
bool SameMap(const EvkMap<T>& got, const EvkMap<T>& want) {
  if (got.size() != want.size()) return false;
  for (const auto& [index, key] : want) {
    auto it = got.find(index);
    if (it == got.end()) return false;
    const EvaluationKey<T>& g = it->second;
    if (g.GetBeta() != key.GetBeta() && !(index.index == EvkMap<T>::kSparseToDenseKeyIndex && g.GetBeta() == 1)) {
      return false;
    }
    if (Words(g.Bx(0)) != Words(key.Bx(0)) || Words(g.Ax(0)) != Words(key.Ax(0))) return false;
    if (index.index == EvkMap<T>::kSparseToDenseKeyIndex) continue;
    for (int r = 0; r < key.GetBeta(); ++r) {
      if (Words(g.Bx(r)) != Words(key.Bx(r)) || Words(g.Ax(r)) != Words(key.Ax(r))) return false;
    }
  }
  return true;
}

// One ring's client with its basic keys and two rotation keys.
struct Ring {
  explicit Ring(int log_degree, const UserInterface<U>* lower = nullptr)
      : p(testkit::Tiny<U>(log_degree)), ctx(ClientContext<U>::Create(*p)) {
    // The seed comes from log_degree, and `lower` links this client to the ring below it in a
    // chain.
    client = std::make_unique<UserInterface<U>>(ctx, true, prng::Backend::kShake256, true, FixedSeed(log_degree), lower);
    // Rotation keys for steps 1 and 2 at the maximum level join the client's basic keys.
    for (int r : {1, 2}) client->PrepareRotationKey(r, p->NativeSecretId(), p->MaxLevel(), false, KeyMode::kDefaultKey);
  }
  std::unique_ptr<Parameter<U>> p;
  std::shared_ptr<ClientContext<U>> ctx;
  std::unique_ptr<UserInterface<U>> client;
};

// The wire tag is six bytes: a serializer byte, a kind byte and a four-byte index. Receivers
// dispatch on it and report each mismatch by name.
TEST(SendReceiveDeathTest, DispatchAndKinds) {
  Ring ring(5);
  const Parameter<U>& p = *ring.p;
  Ciphertext<U> ct = ring.ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  ring.client->EncryptMessage(ct, {0.5, 0.25}, {}, p.MaxLevel());

  // A serializer value other than kCereal is written as protobuf: 7 yields first byte 1, and 258 =
  // 2 + 1·256 puts bytes 2, 1, 0, 0 in the index, low byte first.
  const std::string proto = SendCiphertext(static_cast<WireSerializer>(7), p, ct, true, 258);
  const std::string cereal = SendCiphertext(WireSerializer::kCereal, p, ct, false, 1);
  EXPECT_EQ(proto.substr(0, 6), std::string("\x01\x01\x02\x01\x00\x00", 6));
  EXPECT_EQ(cereal[0], 0);
  // ReceiveCiphertext picks the decoder from the tag, so the same call reads both encodings; an ax
  // rebuilt from its seed equals the sent polynomial.
  const ReceivedCiphertext<U> got = ReceiveCiphertext(p, proto);
  EXPECT_TRUE(got.format_flag);
  EXPECT_TRUE(got.ax_from_seed);
  EXPECT_EQ(got.index, 258u);
  EXPECT_EQ(Words(got.ciphertext.Ax()), Words(ct.Ax()));
  EXPECT_FALSE(ReceiveCiphertext(p, cereal).format_flag);
  // Bytes after the cereal payload are ignored.
  EXPECT_EQ(ReceiveCiphertext(p, cereal + "trailing bytes").index, 1u);

  // Encoding-specific receivers check the serializer byte, and each receiver checks the kind byte.
  EXPECT_FAIL(ReceiveCiphertextCereal(p, proto), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceivePlaintext(p, cereal), "UnwrapWireTag: wire kind doesn't match");
  EXPECT_FAIL(ReceiveEvkMap(p, {cereal}), "UnwrapWireTag: wire kind doesn't match");
  // Five bytes are one short of the tag.
  EXPECT_FAIL(ReceiveCiphertext(p, std::string("\x00\x01\x00\x00\x00", 5)), "ParseWireTag: input too short for a wire tag");
  // A valid cereal tag with an empty payload surfaces as cereal's own exception, not a failure
  // message.
  EXPECT_THROW(ReceiveCiphertext(p, std::string("\x00\x01\x00\x00\x00\x00", 6)), ::cereal::Exception);
  // The same empty payload under protobuf fails at the missing frame prefix.
  EXPECT_FAIL(ReceiveCiphertext(p, std::string("\x01\x01\x00\x00\x00\x00", 6)), "DeserializeCiphertextProto: failed to parse");

  // Plain values: the record as decoded needs no matching set; encoding on receipt does.
  auto other = testkit::Tiny<U>(4);
  // Values are sent under a degree-4 set with index 9.
  const std::string values = SendPlainValues(WireSerializer::kCereal, *other, {0.5}, {}, 1, 0, 0, 9);
  // The raw record decodes with no parameter set; the mismatch shows only when
  // ReceivePlainValuesCereal encodes under this ring's context.
  const Indexed<PlainValuesWire> raw = ReceivePlainValuesWire(values);
  EXPECT_EQ(raw.index, 9u);
  EXPECT_EQ(raw.value.real, std::vector<double>{0.5});
  EXPECT_FAIL(ReceivePlainValuesCereal(*ring.ctx, values),
              "FromPayload: plain values were sent under a different parameter set");
  const std::string mine = SendPlainValues(WireSerializer::kProto, p, {0.5, 0.25}, {}, 1, 0, 0, 4);
  EXPECT_EQ(ReceivePlainValuesProto(*ring.ctx, mine).index, 4u);

  // Parameter messages in both encodings.
  for (auto s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    const ParameterFile<U> file = ReceiveParameter<U>(SendParameter(s, p, true, 1, 0));
    EXPECT_EQ(ParameterSetId(file.parameter), ParameterSetId(p));
  }
}

TEST(SendReceiveDeathTest, EvkMaps) {
  Ring ring(5);
  const Parameter<U>& p = *ring.p;
  const EvkMap<U>& map = ring.client->GetEvkMap();
  ASSERT_GE(map.size(), 3u);
  // Each map entry becomes one message tagged with its ring. Alternating the two encodings shows
  // that ReceiveEvkMap reads a mix.
  const std::vector<EvkWireEntry<U>> cereal = SendEvkMap(WireSerializer::kCereal, p, map);
  const std::vector<EvkWireEntry<U>> proto = SendEvkMap(WireSerializer::kProto, p, map);
  ASSERT_EQ(cereal.size(), map.size());
  std::vector<std::string> mixed;
  int compact = 0;
  for (std::size_t i = 0; i < cereal.size(); ++i) {
    const std::string& bytes = (i % 2 == 0 ? cereal : proto)[i].bytes;
    // Key messages carry index 0 in the tag; kind byte 5 marks a sparse-to-dense key.
    EXPECT_EQ(bytes.substr(2, 4), std::string(4, '\0'));
    compact += bytes[1] == 5;
    EXPECT_EQ(cereal[i].ring, p.BootSecret().ring);
    mixed.push_back(bytes);
  }
  // One compact message is expected per sparse-to-dense key, for the native and the sparse secret.
  EXPECT_EQ(compact, map.count(EvkIndex{EvkMap<U>::kSparseToDenseKeyIndex, p.NativeSecretId()}) +
                         map.count(EvkIndex{EvkMap<U>::kSparseToDenseKeyIndex, p.SparseSecretId()}));
  EXPECT_TRUE(SameMap(ReceiveEvkMap(p, mixed), map));
  // A repeated message adds no entry.
  mixed.push_back(mixed.front());
  EXPECT_EQ(ReceiveEvkMap(p, mixed).size(), map.size());
  EXPECT_FAIL(ReceiveEvkMapCereal(p, {proto[0].bytes}), "UnwrapWireTag: serializer doesn't match");

  // full_bytes: two rows of 3N words, 64-bit.
  const int n = p.Degree();
  // With NPInfo(2, 0, 1) a row spans 3 primes of N 64-bit words, so two rows each of bx and ax
  // give 2 · 2 · 3 · 8 = 96 bytes per coefficient.
  EvaluationKey<U> key(NPInfo(2, 0, 1), 2, n, RingType::kStandard);
  EvkMap<U> one;
  one.emplace(EvkIndex{5, -1}, std::move(key));
  EXPECT_EQ(SendEvkMap(WireSerializer::kCereal, p, one).at(0).full_bytes, 96ull * n);
}

TEST(SendReceiveDeathTest, MultiRing) {
  std::vector<std::unique_ptr<UserInterface<U>>> clients;
  Ring lower(4);
  // The upper ring's client is built over the lower one's.
  Ring upper(5, lower.client.get());
  MultiRingParameterFile<U> file;
  // Profiles are listed upper ring first.
  for (const Ring* r : {&upper, &lower}) file.profiles.push_back(ReceiveParameter<U>(SendParameter(WireSerializer::kProto, *r->p, false, 0, 0)));
  const std::map<RingId, const EvkMap<U>*> view{{lower.p->BootSecret().ring, &lower.client->GetEvkMap()},
                                                {upper.p->BootSecret().ring, &upper.client->GetEvkMap()}};
  const auto cereal = SendMultiRingEvkMap(WireSerializer::kCereal, file, view);
  // 3 is not kCereal, so this is written as protobuf, with first byte 1.
  const auto proto = SendMultiRingEvkMap(static_cast<WireSerializer>(3), file, view);
  EXPECT_EQ(proto.front().bytes[0], 1);
  EXPECT_EQ(cereal.front().ring, lower.p->BootSecret().ring);  // ascending rings
  std::vector<std::string> messages;
  // Messages go in reverse and with mixed encodings, so the receiver must place each one by its
  // parameter profile.
  for (std::size_t i = cereal.size(); i-- > 0;) messages.push_back((i % 2 ? cereal : proto)[i].bytes);
  std::map<RingId, EvkMap<U>> got = ReceiveMultiRingEvkMap(file, messages);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(SameMap(got.at(lower.p->BootSecret().ring), lower.client->GetEvkMap()));
  EXPECT_TRUE(SameMap(got.at(upper.p->BootSecret().ring), upper.client->GetEvkMap()));
  // With no messages, each profiled ring still gets an entry, left empty.
  EXPECT_TRUE(ReceiveMultiRingEvkMap(file, {}).at(upper.p->BootSecret().ring).empty());

  Ciphertext<U> ct = lower.ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  lower.client->EncryptMessage(ct, {0.5}, {}, 1);
  EXPECT_FAIL(ReceiveMultiRingEvkMap(file, {SendCiphertext(WireSerializer::kCereal, *lower.p, ct, false, 0)}),
              "ReceiveMultiRingEvkMap: wire is not an evaluation key");
  // A degree-7 ring has no profile in the file, on either the receiving or the sending side.
  Ring stranger(7);
  EXPECT_FAIL(ReceiveMultiRingEvkMap(file, {SendEvkMap(WireSerializer::kCereal, *stranger.p, stranger.client->GetEvkMap())[0].bytes}),
              "ReceiveMultiRingEvkMap: no matching parameter profile");
  EXPECT_FAIL(SendMultiRingEvkMap(WireSerializer::kCereal, file, {{stranger.p->BootSecret().ring, &stranger.client->GetEvkMap()}}),
              "SendMultiRingEvkMap: no parameter profile for ring");
  EXPECT_FAIL(SendMultiRingEvkMap(WireSerializer::kCereal, file, {{lower.p->BootSecret().ring, nullptr}}),
              "SendMultiRingEvkMap: null evaluation-key map");
  EXPECT_FAIL(SendMultiRingEvkMap(WireSerializer::kCereal, file, {{lower.p->BootSecret().ring, &upper.client->GetEvkMap()}}),
              "SendMultiRingEvkMap: key is stored under the wrong ring");
  // A second profile for the lower ring is refused even when there are no messages to read.
  file.profiles.push_back(ReceiveParameter<U>(SendParameter(WireSerializer::kCereal, *lower.p, false, 0, 0)));
  EXPECT_FAIL(ReceiveMultiRingEvkMap(file, {}), "ReceiveMultiRingEvkMap: duplicate ring in parameter profiles");
}

// ---- Allocation bounds ----

// LimitAddressSpace caps this process's address space at what it maps now
// plus `headroom` bytes, so that a receiver that reserves ahead of the data
// meets std::bad_alloc instead of its own failure.
void LimitAddressSpace(std::size_t headroom) {
  // The first field of statm is the total mapped size in pages; multiplied by the page size, it
  // gives the bytes mapped now.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::abort();
  std::fclose(statm);
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  // Soft and hard limits are set alike, so the process can't raise its own cap again.
  const rlimit cap{limit, limit};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::abort();
}

template <typename Record, typename Cereal, typename Proto>
std::string Message(WireSerializer s, WireKind kind, const Record& record, Cereal cereal, Proto proto) {
  std::ostringstream out;
  if (s == WireSerializer::kCereal) {
    cereal(out, record);
  } else {
    proto(out, record);
  }
  return WrapWireTag(s, kind, 0, out.str());
}

// Every receiver on the realistic set, given a few hundred bytes whose header
// is valid and whose polynomials are missing, fails with its own message
// within 16 MiB of address space: nothing is reserved for a key, a ciphertext
// or a list of values before the bytes that fill it have been seen (the key
// below would otherwise take 0.84 GB).
TEST(SendReceiveDeathTest, ReceiversAllocateNoMoreThanTheyHaveSeen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  const auto p = testkit::Realistic<U>();
  const auto ctx = ClientContext<U>::Create(*p);
  const std::uint32_t id = ParameterSetId(*p);
  // 16 << 20 bytes is 16 MiB.
  constexpr std::size_t kHeadroom = 16 << 20;

  // The records below are headers only: parameter set, degree 2^16, secret and prime counts, with
  // no polynomial words.
  CiphertextWire<U> ct;
  ct.parameter_set_id = id;
  ct.log_degree = 16;
  ct.secret_id = p->NativeSecretId();
  ct.np = p->LevelToNP(p->MaxLevel(), 0);
  PlaintextWire<U> pt;
  pt.parameter_set_id = id;
  pt.log_degree = 16;
  pt.np = ct.np;
  EvaluationKeyWire<U> key;
  key.parameter_set_id = id;
  key.log_degree = 16;
  key.secret_id = p->NativeSecretId();
  key.idx = 1;
  key.np = p->LevelToNP(p->MaxLevel(), 1);
  key.parts.resize(static_cast<std::size_t>(key.np.GetNumQ()));  // one aux prime: a digit per prime
  SparseToDenseKeyWire<U> compact;
  compact.parameter_set_id = id;
  compact.log_degree = 16;
  compact.secret_id = p->NativeSecretId();
  compact.np = key.np;
  // One ax part with neither words nor a seed.
  compact.ax_parts.resize(1);

  for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    SCOPED_TRACE(static_cast<int>(s));
    const std::string ct_message = Message(s, WireKind::kCiphertext, ct, SerializeCiphertextCereal<U>,
                                           SerializeCiphertextProto<U>);
    const std::string pt_message = Message(s, WireKind::kPlaintext, pt, SerializePlaintextCereal<U>,
                                           SerializePlaintextProto<U>);
    const std::string key_message = Message(s, WireKind::kEvaluationKey, key, SerializeEvaluationKeyCereal<U>,
                                            SerializeEvaluationKeyProto<U>);
    const std::string compact_message = Message(s, WireKind::kSparseToDenseKey, compact,
                                                SerializeSparseToDenseKeyCereal<U>, SerializeSparseToDenseKeyProto<U>);
    // Without polynomials the key header stays under 290 bytes.
    EXPECT_LT(key_message.size(), 290u);
    MultiRingParameterFile<U> file;
    file.profiles.push_back(ReceiveParameter<U>(SendParameter(s, *p, false, 0, 0)));
    const char* kKey = "FromPayload: bx: size doesn't match np";
    const char* kCompact = "FromSparseToDenseKeyPayload: bx0: size doesn't match np";
    // The comma expression sets the cap just before each receive call, inside the checked
    // expression.
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveCiphertext(*p, ct_message)), "FromPayload: bx: size doesn't match np");
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceivePlaintext(*p, pt_message)), "FromPayload: mx: size doesn't match np");
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveEvaluationKey(*p, key_message)), kKey);
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveSparseToDenseKey(*p, compact_message)), kCompact);
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveEvkMap(*p, {key_message})), kKey);
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveEvkMap(*p, {compact_message})), kCompact);
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveMultiRingEvkMap(file, {key_message})), kKey);
    EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveMultiRingEvkMap(file, {compact_message})), kCompact);
  }

  // Lists that claim more than the message holds: the values and the parameter
  // set (2^26 values, 255 primes, a protobuf frame of 512 MiB) end at the
  // input's end, not in an allocation of what they claim.
  std::string values = SendPlainValues(WireSerializer::kCereal, *p, {0.5}, {}, 0, 0, 0, 0);
  // Rewrites four bytes 16 from the end, then drops the last 12, so the input ends right after the
  // rewritten bytes.
  values.replace(values.size() - 16, 4, std::string("\x00\x00\x00\x04", 4));
  values.resize(values.size() - 12);
  std::string parameter = SendParameter(WireSerializer::kCereal, *p, false, 0, 0);
  // Only six payload bytes remain, and the sixth is overwritten as the level list's count.
  parameter.resize(kWireTagBytes + 6);
  parameter[kWireTagBytes + 5] = '\xff';  // the level list's count, then nothing
  // Turns cereal's exception into exit status 1, with its message on standard error, which is the
  // form EXPECT_PLAIN_FAIL checks.
  auto throws = [](const std::function<void()>& receive) {
    try {
      receive();
    } catch (const ::cereal::Exception& e) {
      std::fprintf(stderr, "%s", e.what());
      std::exit(1);
    }
  };
  EXPECT_PLAIN_FAIL(throws([&] { LimitAddressSpace(kHeadroom); ReceivePlainValuesCereal(*ctx, values); }),
                    "Failed to read 65536 bytes from input stream! Read 0");
  EXPECT_PLAIN_FAIL(throws([&] { LimitAddressSpace(kHeadroom); ReceivePlainValuesWire(values); }),
                    "Failed to read 65536 bytes from input stream! Read 0");
  EXPECT_PLAIN_FAIL(throws([&] { LimitAddressSpace(kHeadroom); ReceiveParameter<U>(parameter); }),
                    "Failed to read 1 bytes from input stream! Read 0");
  // The frame's length prefix claims far more than the two bytes after it.
  const std::string frame = WrapWireTag(WireSerializer::kProto, WireKind::kPlainValues, 0, "\xff\xff\xff\xff\x01\x08\x01");
  EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceivePlainValuesProto(*ctx, frame)),
              "DeserializePlainValuesProto: failed to parse");
  // A length prefix with no message after it.
  EXPECT_FAIL((LimitAddressSpace(kHeadroom), ReceiveParameter<U>(WrapWireTag(WireSerializer::kProto, WireKind::kParameter, 0, "\x80\x80\x80\x80\x01"))),
              "DeserializeParameterProto: failed to parse");
}

// The evaluator's stand-in: it holds no secret, takes every message from
// `inbox`, checks the key maps against the expected indices and returns each
// ciphertext through `outbox`. Exit status 0 when everything matched.
int Evaluator(const std::string& inbox, const std::string& outbox, const std::map<RingId, std::set<std::pair<int, int>>>& expect) {
  // After this run the inbox holds only the fifo, the link and the subdirectory, so reading takes
  // every regular file out.
  std::vector<std::string> messages = ReceiveFilesFromDir(inbox);
  MultiRingParameterFile<U> file;
  std::vector<std::string> keys, cts;
  for (std::string& m : messages) {
    // Sorted by tag kind; anything that is neither a parameter nor a ciphertext goes to the key
    // list, where ReceiveMultiRingEvkMap rejects stray kinds.
    const WireTag tag = ParseWireTag(m);
    if (tag.kind == WireKind::kParameter) file.profiles.push_back(ReceiveParameter<U>(m));
    else if (tag.kind == WireKind::kCiphertext) cts.push_back(std::move(m));
    else keys.push_back(std::move(m));
  }
  // Exit 2 means the wrong count of profiles or ciphertexts; exit 3 means a ring whose received
  // indices differ from those expected.
  if (file.profiles.size() != 2 || cts.size() != 2) return 2;
  const std::map<RingId, EvkMap<U>> maps = ReceiveMultiRingEvkMap(file, keys);
  for (const auto& [ring, indices] : expect) {
    std::set<std::pair<int, int>> got;
    for (const auto& [index, key] : maps.at(ring)) got.emplace(index.index, index.secret);
    if (got != indices) return 3;
  }
  // The degree-4 profile is the lower ring, under which both ciphertexts were encrypted.
  const Parameter<U>& lower = file.profiles[0].parameter.LogDegree() == 4 ? file.profiles[0].parameter : file.profiles[1].parameter;
  int i = 0;
  for (const std::string& m : cts) {
    const ReceivedCiphertext<U> ct = ReceiveCiphertext(lower, m);
    // Each ciphertext goes back as protobuf, keeping its index, one file per message.
    WriteBytesToFile(outbox + "/ct" + std::to_string(i++), SendCiphertext(WireSerializer::kProto, lower, ct.ciphertext, false, ct.index));
  }
  return 0;
}

TEST(SendReceiveTest, TwoProcessesThroughADirectory) {
  char pattern[] = "/tmp/tavorin-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern, inbox = root / "in", outbox = root / "out";
  fs::create_directories(inbox);
  fs::create_directories(outbox);

  Ring lower(4);
  Ring upper(5, lower.client.get());
  MultiRingParameterFile<U> file;
  int n = 0;
  // put names files m0, m1 and so on, in the order written.
  auto put = [&](const std::string& bytes) { WriteBytesToFile((inbox / ("m" + std::to_string(n++))).string(), bytes); };
  // n is read before put increments it, so the lower ring's parameters go as cereal and the upper
  // ring's as protobuf.
  for (const Ring* r : {&lower, &upper}) put(SendParameter(n % 2 ? WireSerializer::kProto : WireSerializer::kCereal, *r->p, false, 0, 0));
  // The sender's own profile list, built locally to address the key messages.
  for (const Ring* r : {&lower, &upper}) file.profiles.push_back(ReceiveParameter<U>(SendParameter(WireSerializer::kCereal, *r->p, false, 0, 0)));
  const std::map<RingId, const EvkMap<U>*> view{{lower.p->BootSecret().ring, &lower.client->GetEvkMap()},
                                                {upper.p->BootSecret().ring, &upper.client->GetEvkMap()}};
  const auto cereal = SendMultiRingEvkMap(WireSerializer::kCereal, file, view);
  const auto proto = SendMultiRingEvkMap(WireSerializer::kProto, file, view);
  for (std::size_t i = 0; i < cereal.size(); ++i) put((i % 2 ? proto : cereal)[i].bytes);
  std::map<RingId, std::set<std::pair<int, int>>> expect;
  // expect holds each ring's (index, secret) pairs, which the child compares with what it
  // receives.
  for (const auto& [ring, map] : view) {
    for (const auto& [index, key] : *map) expect[ring].emplace(index.index, index.secret);
  }
  const std::vector<double> re{0.5, -0.25, 0.75, 0.125};
  for (std::uint32_t index : {7u, 8u}) {
    Ciphertext<U> ct = lower.ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    lower.client->EncryptMessage(ct, re, {}, lower.p->MaxLevel());
    // The second message is oversize: bytes after the payload are ignored.
    put(SendCiphertext(index == 7 ? WireSerializer::kCereal : WireSerializer::kProto, *lower.p, ct, false, index) +
        (index == 8 ? std::string(100000, '\x5a') : std::string()));
  }
  // A fifo, a link to /dev/zero and a subdirectory sit among the messages; the reader has to pass
  // over them, since opening the fifo would block and the link never ends.
  ASSERT_EQ(::mkfifo((inbox / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", inbox / "link");
  fs::create_directory(inbox / "sub");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports only through its exit status; _exit keeps it from running the parent's exit
  // handlers.
  if (pid == 0) ::_exit(Evaluator(inbox.string(), outbox.string(), expect));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(inbox)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the non-regular entries remain, so every message file was taken.
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "link", "sub"}));
  std::set<std::uint32_t> indices;
  for (const std::string& m : ReceiveFilesFromDir(outbox.string())) {
    const ReceivedCiphertext<U> ct = ReceiveCiphertext(*lower.p, m);
    indices.insert(ct.index);
    std::vector<double> out_re, out_im;
    // Only this client holds the secret; values within 1e-4 show each ciphertext came back intact.
    lower.client->DecryptMessage(out_re, out_im, ct.ciphertext);
    for (std::size_t i = 0; i < re.size(); ++i) EXPECT_NEAR(out_re[i], re[i], 1e-4);
  }
  EXPECT_EQ(indices, (std::set<std::uint32_t>{7, 8}));
  // Removes the temporary tree only when no fatal assertion above has returned early.
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavorin
