// Signed residue reduction: batches of signed 64-bit integers, each given as a
// magnitude and a sign mask, reduced modulo one prime without division.
#pragma once

namespace tavorin::crt {

// ReducePrimeU32 / ReducePrimeU64 write, for i in [0, count), the residue in
// [0, p) of (sign_masks[i] != 0 ? -magnitudes[i] : magnitudes[i]) modulo p.
// The caller guarantees 0 < p < 2^63, mu <= floor(2^64 / p) (the closer to it,
// the fewer correction steps) and arrays of count elements. count < 1 is a no-op.
void ReducePrimeU32(unsigned int* out, const unsigned long long* magnitudes,
                    const unsigned long long* sign_masks, int count, unsigned long long p,
                    unsigned long long mu);
void ReducePrimeU64(unsigned long long* out, const unsigned long long* magnitudes,
                    const unsigned long long* sign_masks, int count, unsigned long long p,
                    unsigned long long mu);

// The same, for batches whose every magnitude is below 2^52.
void ReducePrimeU32Lo52(unsigned int* out, const unsigned long long* magnitudes,
                        const unsigned long long* sign_masks, int count, unsigned long long p,
                        unsigned long long mu);
void ReducePrimeU64Lo52(unsigned long long* out, const unsigned long long* magnitudes,
                        const unsigned long long* sign_masks, int count, unsigned long long p,
                        unsigned long long mu);

// Names of the kernels that run the general and the low-52-bit functions.
const char* ActiveBackendName();
const char* ActiveBackendNameLo52();

}  // namespace tavorin::crt
