// One fuzz driver per receiver (the receiver is chosen at build time through
// TAVORIN_FUZZ_TARGET). Input: a file path argument or standard input.
// `--seeds DIR` writes valid messages of both encodings to DIR instead.
//
// Every input must end in a clear failure (Fail exits with status 1), the
// documented cereal::Exception of truncated portable-binary input, or a valid
// result; anything else is a finding.
#include <cereal/details/helpers.hpp>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "tavorin/byte_file.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace {

using namespace tavorin;
using U = unsigned long long;

struct Fixture {
  std::unique_ptr<Parameter<U>> lower = testkit::Tiny<U>(4);
  std::unique_ptr<Parameter<U>> p = testkit::Tiny<U>(5);
  std::shared_ptr<ClientContext<U>> ctx = ClientContext<U>::Create(*p);
  MultiRingParameterFile<U> profiles;
  Fixture() {
    profiles.profiles.push_back(ReceiveParameter<U>(SendParameter(WireSerializer::kCereal, *lower, false, 0, 0)));
    profiles.profiles.push_back(ReceiveParameter<U>(SendParameter(WireSerializer::kCereal, *p, false, 0, 0)));
  }
};

void Run(Fixture& f, const std::string& m) {
  const std::string target = TAVORIN_FUZZ_TARGET;
  if (target == "ReceiveParameter") {
    (void)ReceiveParameter<U>(m);
  } else if (target == "ReceiveCiphertext") {
    (void)ReceiveCiphertext(*f.p, m);
  } else if (target == "ReceivePlaintext") {
    (void)ReceivePlaintext(*f.p, m);
  } else if (target == "ReceivePlainValues") {
    if (ParseWireTag(m).serializer == WireSerializer::kCereal) {
      (void)ReceivePlainValuesCereal(*f.ctx, m);
    } else {
      (void)ReceivePlainValuesProto(*f.ctx, m);
    }
  } else if (target == "ReceiveEvkMap") {
    (void)ReceiveEvkMap(*f.p, {m});
  } else if (target == "ReceiveMultiRingEvkMap") {
    (void)ReceiveMultiRingEvkMap(f.profiles, {m});
  }
}

void WriteSeeds(Fixture& f, const std::string& dir) {
  auto client = std::make_unique<UserInterface<U>>(f.ctx, true, prng::Backend::kShake128, true, std::nullopt);
  Ciphertext<U> ct = f.ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  client->EncryptMessage(ct, {0.5, -0.25}, {0.125, 0.0}, f.p->MaxLevel());
  Plaintext<U> pt(NPInfo(0, 0, 0), -1, RingType::kStandard);
  f.ctx->encoder_.EncodeSlots(pt, 1, f.p->GetScale(1), {0.5}, 0, 0);
  int n = 0;
  auto put = [&](const std::string& bytes) { WriteBytesToFile(dir + "/seed" + std::to_string(n++), bytes); };
  const std::string target = TAVORIN_FUZZ_TARGET;
  for (auto s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    if (target == "ReceiveParameter") put(SendParameter(s, *f.p, true, 1, 0));
    if (target == "ReceiveCiphertext") put(SendCiphertext(s, *f.p, ct, true, 3));
    if (target == "ReceivePlaintext") put(SendPlaintext(s, *f.p, pt, 1, 3));
    if (target == "ReceivePlainValues") put(SendPlainValues(s, *f.p, {0.5, 0.25}, {0.125, 0.0}, 1, 0, 0, 3));
    if (target == "ReceiveEvkMap" || target == "ReceiveMultiRingEvkMap") {
      int k = 0;
      for (const auto& e : SendEvkMap(s, *f.p, client->GetEvkMap())) {
        if (k++ < 3) put(e.bytes);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Fixture f;
  if (argc == 3 && std::string(argv[1]) == "--seeds") {
    WriteSeeds(f, argv[2]);
    return 0;
  }
  std::string input;
  if (argc > 1) {
    input = ReadBytesFromFile(argv[1]);
  } else {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  try {
    Run(f, input);
  } catch (const ::cereal::Exception&) {
    return 0;  // truncated portable-binary input
  }
  return 0;
}
