// Key-switching key generation, the key planner and the adjacent-ring keys.
// Placeholders until the generator lands: each fails loudly.
#include "tavorin/fail.h"
#include "tavorin/user_interface.h"

namespace tavorin {

template <typename T>
void UserInterface<T>::PrepareEvk(int, const NPInfo&, const DeviceVector<T>&, const DeviceVector<T>&,
                                  SecretId, const SecretDescriptor&, const std::string&) {
  Fail("PrepareEvk: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareRotationKeyForNP(int, int, const NPInfo&, bool) {
  Fail("PrepareRotationKeyForNP: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareRotatedMultiplicationKeyForNP(int, int, const NPInfo&, bool) {
  Fail("PrepareRotatedMultiplicationKeyForNP: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareMultiplicationKey(int, const NPInfo&) {
  Fail("PrepareMultiplicationKey: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareConjugationKey(int, const NPInfo&) {
  Fail("PrepareConjugationKey: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareDenseSparseKeys() {
  Fail("PrepareDenseSparseKeys: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareBasicEvks() {
  Fail("PrepareBasicEvks: not implemented");
}
template <typename T>
void UserInterface<T>::RegenerateSwitchingKeys(SecretId) {
  Fail("RegenerateSwitchingKeys: not implemented");
}
template <typename T>
bool UserInterface<T>::HasMultiplicationKey(SecretId) const {
  Fail("HasMultiplicationKey: not implemented");
}
template <typename T>
NPInfo UserInterface<T>::GetNPForEvk(int) const {
  Fail("GetNPForEvk: not implemented");
}
template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetRotationKey(int, int, SecretId, KeyMode) const {
  Fail("GetRotationKey: not implemented");
}
template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetDenseToSparseKey() const {
  Fail("GetDenseToSparseKey: not implemented");
}
template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetSparseToDenseKey() const {
  Fail("GetSparseToDenseKey: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareRotationKey(const EvkRequest&, SecretId, bool) {
  Fail("PrepareRotationKey: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareRotationKey(int, SecretId, int, bool, KeyMode) {
  Fail("PrepareRotationKey: not implemented");
}
template <typename T>
void UserInterface<T>::RegenerateRotationKeys(const EvkRequest&, SecretId) {
  Fail("RegenerateRotationKeys: not implemented");
}
template <typename T>
void UserInterface<T>::PrepareAdjacentRingKeys(const UserInterface&) {
  Fail("PrepareAdjacentRingKeys: not implemented");
}

#define TAVORIN_INSTANTIATE_KEY_GENERATION(T)                                                     \
  template void UserInterface<T>::PrepareEvk(int, const NPInfo&, const DeviceVector<T>&,          \
                                             const DeviceVector<T>&, SecretId,                    \
                                             const SecretDescriptor&, const std::string&);        \
  template void UserInterface<T>::PrepareRotationKeyForNP(int, int, const NPInfo&, bool);         \
  template void UserInterface<T>::PrepareRotatedMultiplicationKeyForNP(int, int, const NPInfo&,   \
                                                                       bool);                     \
  template void UserInterface<T>::PrepareMultiplicationKey(int, const NPInfo&);                   \
  template void UserInterface<T>::PrepareConjugationKey(int, const NPInfo&);                      \
  template void UserInterface<T>::PrepareDenseSparseKeys();                                       \
  template void UserInterface<T>::PrepareBasicEvks();                                             \
  template void UserInterface<T>::RegenerateSwitchingKeys(SecretId);                              \
  template bool UserInterface<T>::HasMultiplicationKey(SecretId) const;                           \
  template NPInfo UserInterface<T>::GetNPForEvk(int) const;                                       \
  template const EvaluationKey<T>& UserInterface<T>::GetRotationKey(int, int, SecretId, KeyMode)  \
      const;                                                                                      \
  template const EvaluationKey<T>& UserInterface<T>::GetDenseToSparseKey() const;                 \
  template const EvaluationKey<T>& UserInterface<T>::GetSparseToDenseKey() const;                 \
  template void UserInterface<T>::PrepareRotationKey(const EvkRequest&, SecretId, bool);          \
  template void UserInterface<T>::PrepareRotationKey(int, SecretId, int, bool, KeyMode);          \
  template void UserInterface<T>::RegenerateRotationKeys(const EvkRequest&, SecretId);            \
  template void UserInterface<T>::PrepareAdjacentRingKeys(const UserInterface&);
TAVORIN_INSTANTIATE_KEY_GENERATION(unsigned int)
TAVORIN_INSTANTIATE_KEY_GENERATION(unsigned long long)
#undef TAVORIN_INSTANTIATE_KEY_GENERATION

}  // namespace tavorin
