/*
 * Builds four parameter sets once (small and realistic, each for 32-bit and 64-bit words) and
 * sends each fuzz message either to the library receiver of its target's kind or to the public
 * record decoder followed by the record's conversion. It also produces the valid seed messages for
 * each target. Sets<T> owns a word type's two sets, each with its context and a two-ring profile
 * chain. Its static Receive, ReceiveRecord and AddSeeds see a set only through the One they are
 * passed. Receivers picks the word type and the set from the set index.
 */
#include "receivers.h"

#include <sstream>
#include <utility>

#include "tavorin/cereal_encoding.h"
#include "tavorin/container_payload.h"
#include "tavorin/parameter_file.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin::fuzz {

// A linear scan of kTargets for an exact name match; any other name gives nullopt.
std::optional<Target> FindTarget(std::string_view name) {
  for (const TargetName& t : kTargets) {
    if (name == t.name) return t.target;
  }
  return std::nullopt;
}

template <typename T>
struct Receivers::Sets {
  using Seed = Receivers::Seed;

  // One parameter set with what its receivers take: its context, and the
  // profiles of a two-ring chain that holds it.
  struct One {
    std::unique_ptr<Parameter<T>> parameter;
    std::shared_ptr<ClientContext<T>> context;
    MultiRingParameterFile<T> profiles;
  };

  // The profile is the parameter sent as a cereal message and received back, so the chain holds
  // what a receiver itself would read.
  static ParameterFile<T> Profile(const Parameter<T>& p) {
    return ReceiveParameter<T>(SendParameter(WireSerializer::kCereal, p, false, 0, 0));
  }

  // The chain lists the other ring first and this set's own parameter second.
  static One Make(std::unique_ptr<Parameter<T>> parameter, const Parameter<T>& other_ring) {
    One one;
    one.parameter = std::move(parameter);
    one.context = ClientContext<T>::Create(*one.parameter);
    one.profiles.profiles.push_back(Profile(other_ring));
    one.profiles.profiles.push_back(Profile(*one.parameter));
    return one;
  }

  // Members are initialised in declaration order, and each set's chain reads the member above it:
  // small uses lower (N = 16 under N = 32), and realistic uses small's parameter. Reordering these
  // three members would read an uninitialised one.
  std::unique_ptr<Parameter<T>> lower = testkit::Tiny<T>(4);
  One small = Make(testkit::Tiny<T>(5), *lower);
  One realistic = Make(testkit::Realistic<T>(), *small.parameter);

  const One& Get(bool is_realistic) const { return is_realistic ? realistic : small; }

  // The result of each case is discarded: a rejected message leaves only through Fail's exception
  // or cereal's.
  static void Receive(Target target, const One& s, const std::string& m) {
    switch (target) {
      case Target::kParameter:
        // A parameter message carries its own set: only the word type matters.
        (void)ReceiveParameter<T>(m);
        break;
      case Target::kCiphertext:
        (void)ReceiveCiphertext(*s.parameter, m);
        break;
      case Target::kPlaintext:
        (void)ReceivePlaintext(*s.parameter, m);
        break;
      case Target::kPlainValues:
        (void)ReceivePlainValuesWire(m);
        // A plain-values message is read twice: once by the wire receiver, then by the
        // encoding-specific receiver that the tag's serializer selects.
        if (ParseWireTag(m).serializer == WireSerializer::kCereal) {
          (void)ReceivePlainValuesCereal(*s.context, m);
        } else {
          (void)ReceivePlainValuesProto(*s.context, m);
        }
        break;
      case Target::kEvkMap:
        (void)ReceiveEvkMap(*s.parameter, {m});
        break;
      case Target::kMultiRingEvkMap:
        (void)ReceiveMultiRingEvkMap(s.profiles, {m});
        break;
    }
  }

  // Decoded reads the payload after the tag with the record decoder of the
  // tag's encoding: Cereal's or Proto's, as `cereal` or `proto` names them.
  template <typename Cereal, typename Proto>
  static auto Decoded(const std::string& m, Cereal&& cereal, Proto&& proto) {
    // The conditional operator needs both decoders to return a common type, because only one of
    // them runs for a given message.
    const WireTag tag = ParseWireTag(m);
    std::istringstream in(m.substr(kWireTagBytes));
    return tag.serializer == WireSerializer::kCereal ? cereal(in) : proto(in);
  }

  static void ReceiveRecord(Target target, const One& s, const std::string& m) {
    const Parameter<T>& p = *s.parameter;
    switch (target) {
      case Target::kParameter:
        (void)FromPayload(Decoded(m, DeserializeParameterCereal<T>, DeserializeParameterProto<T>));
        break;
      case Target::kCiphertext:
        (void)FromPayload(Decoded(m, DeserializeCiphertextCereal<T>, DeserializeCiphertextProto<T>), p);
        break;
      case Target::kPlaintext:
        (void)FromPayload(Decoded(m, DeserializePlaintextCereal<T>, DeserializePlaintextProto<T>), p);
        break;
      case Target::kPlainValues:
        (void)FromPayload(Decoded(m, DeserializePlainValuesCereal, DeserializePlainValuesProto), *s.context);
        break;
      // Both key targets decode a single record against the set's own parameter; the tag's kind
      // chooses the sparse-to-dense key conversion or the evaluation-key conversion.
      case Target::kEvkMap:
      case Target::kMultiRingEvkMap:
        if (ParseWireTag(m).kind == WireKind::kSparseToDenseKey) {
          (void)FromSparseToDenseKeyPayload(
              Decoded(m, DeserializeSparseToDenseKeyCereal<T>, DeserializeSparseToDenseKeyProto<T>), p);
        } else {
          (void)FromPayload(Decoded(m, DeserializeEvaluationKeyCereal<T>, DeserializeEvaluationKeyProto<T>), p);
        }
        break;
    }
  }

  // Seeds of one set: small sets send at their top level (keys: the basic
  // ones), the realistic sets at level 0, which keeps their messages to a few
  // mebibytes.
  static void AddSeeds(Target target, const One& s, int set, std::vector<Seed>& out) {
    // Odd set indexes are the realistic ones. For example, under kCiphertext each set yields 2
    // encodings × 2 seeded forms, so 16 seeds across the four sets.
    const bool is_realistic = set % 2 == 1;
    const Parameter<T>& p = *s.parameter;
    const int level = is_realistic ? 0 : p.MaxLevel();
    for (const WireSerializer w : {WireSerializer::kCereal, WireSerializer::kProto}) {
      switch (target) {
        case Target::kParameter:
          out.push_back({set, SendParameter(w, p, !is_realistic, is_realistic ? 0 : 1, 0)});
          break;
        case Target::kCiphertext:
          for (const bool seeded : {true, false}) {
            UserInterface<T> client(s.context, seeded, prng::Backend::kShake128, false, std::nullopt);
            Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
            client.EncryptMessage(ct, {0.5, -0.25}, {0.125, 0.0}, level);
            out.push_back({set, SendCiphertext(w, p, ct, /*format_flag=*/seeded, 3)});
          }
          break;
        case Target::kPlaintext: {
          Plaintext<T> pt = s.context->NewPlaintext(NPInfo(0, 0, 0));
          s.context->encoder_.EncodeSlots(pt, level, p.GetScale(level), {0.5, 0.25}, 0, 0);
          out.push_back({set, SendPlaintext(w, p, pt, level, 3)});
          break;
        }
        case Target::kPlainValues:
          out.push_back({set, SendPlainValues(w, p, {0.5, 0.25}, {0.125, 0.0}, level, 0, 0, 3)});
          break;
        case Target::kEvkMap:
        case Target::kMultiRingEvkMap: {
          // The small sets' client prepares the basic keys, while a realistic set's client
          // prepares only rotation key 1 at level 0. Each entry of the sent map becomes its own
          // seed.
          UserInterface<T> client(s.context, true, prng::Backend::kShake256, !is_realistic, std::nullopt);
          if (is_realistic) client.PrepareRotationKey(1, p.NativeSecretId(), 0, true, KeyMode::kDefaultKey);
          for (const auto& entry : SendEvkMap(w, p, client.GetEvkMap())) out.push_back({set, entry.bytes});
          break;
        }
      }
    }
  }
};

// narrow_ holds the sets for 32-bit words and wide_ those for 64-bit words; constructing both
// builds every context, which is the slow part.
Receivers::Receivers()
    : narrow_(std::make_unique<Sets<unsigned int>>()), wide_(std::make_unique<Sets<unsigned long long>>()) {}

Receivers::~Receivers() = default;

// The set index maps as follows: 0 small32, 1 realistic32, 2 small64, 3 realistic64. For example,
// set 3 takes wide_ (3 ≥ 2) and the realistic set (3 % 2 == 1).
void Receivers::Receive(Target target, int set, Path path, const std::string& message) const {
  const bool is_realistic = set % 2 == 1;
  if (set < 2) {
    const auto& s = narrow_->Get(is_realistic);
    path == Path::kReceiver ? Sets<unsigned int>::Receive(target, s, message)
                            : Sets<unsigned int>::ReceiveRecord(target, s, message);
  } else {
    const auto& s = wide_->Get(is_realistic);
    path == Path::kReceiver ? Sets<unsigned long long>::Receive(target, s, message)
                            : Sets<unsigned long long>::ReceiveRecord(target, s, message);
  }
}

// Sets are visited in index order, so the returned seeds are grouped by set, each carrying the
// index that accepts it.
std::vector<Receivers::Seed> Receivers::Seeds(Target target) const {
  std::vector<Seed> out;
  for (int set = 0; set < kNumSets; ++set) {
    const bool is_realistic = set % 2 == 1;
    if (set < 2) {
      Sets<unsigned int>::AddSeeds(target, narrow_->Get(is_realistic), set, out);
    } else {
      Sets<unsigned long long>::AddSeeds(target, wide_->Get(is_realistic), set, out);
    }
  }
  return out;
}

}  // namespace tavorin::fuzz
