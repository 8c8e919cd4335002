// fuzz_seeds DIR [TARGET...]: writes the seed corpus of each target (default
// all) to DIR/TARGET/: valid messages of both encodings under every parameter
// set, each after the byte naming its set and a path, as the drivers read
// them, once per path. Each is checked to be read along its path.
#include <cereal/details/helpers.hpp>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/fuzz_hook_internal.h"
#include "receivers.h"
#include "tavorin/byte_file.h"

int main(int argc, char** argv) {
  using namespace tavorin::fuzz;
  if (argc < 2) {
    std::cerr << "usage: fuzz_seeds DIR [TARGET...]\n";
    return 2;
  }
  std::vector<TargetName> targets;
  for (int i = 2; i < argc; ++i) {
    const auto t = FindTarget(argv[i]);
    if (!t) {
      std::cerr << "fuzz_seeds: no target " << argv[i] << "\n";
      return 2;
    }
    targets.push_back({*t, argv[i]});
  }
  if (targets.empty()) targets.assign(std::begin(kTargets), std::end(kTargets));

  UnwindOnFailure();
  const Receivers receivers;
  for (const TargetName& t : targets) {
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / t.name;
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const Receivers::Seed& seed : receivers.Seeds(t.target)) {
      for (const Path path : {Path::kReceiver, Path::kRecord}) {
        const char* path_name = path == Path::kReceiver ? "receiver" : "record";
        try {
          receivers.Receive(t.target, seed.set, path, seed.message);
        } catch (const FailureReached& f) {
          std::cerr << "fuzz_seeds: " << t.name << " refuses its seed " << n << " (" << kSetNames[seed.set]
                    << ", " << path_name << "): " << f.message << "\n";
          return 1;
        } catch (const cereal::Exception& e) {
          std::cerr << "fuzz_seeds: " << t.name << " refuses its seed " << n << ": " << e.what() << "\n";
          return 1;
        }
        const char route = static_cast<char>(seed.set + (path == Path::kRecord ? kNumSets : 0));
        tavorin::WriteBytesToFile(
            (dir / ("seed-" + std::to_string(n++) + "-" + kSetNames[seed.set] + "-" + path_name)).string(),
            route + seed.message);
      }
    }
  }
  return 0;
}
