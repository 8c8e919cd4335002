// Objects that keep the address of an argument refuse a temporary at compile
// time. CTest compiles this file twice: as it is, where every such argument is
// checked and the named form of the call compiles, and with
// TAVORIN_PASS_TEMPORARY, the careless call, which must not compile.
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavorin/client_context.h"
#include "tavorin/client_ops.h"
#include "tavorin/element_wise_handler.h"
#include "tavorin/encoder.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/ring_basis.h"
#include "tavorin/user_interface.h"

namespace kept_arguments {

using namespace tavorin;
using T = unsigned long long;

// Only declared: this file is only compiled, so nothing needs a definition.
Parameter<T> MakeParameter();

#ifdef TAVORIN_PASS_TEMPORARY

// Passes a temporary Parameter straight to Create; this is the call that must fail to compile.
void Careless() { auto context = ClientContext<T>::Create(MakeParameter()); }

#else

void Careful() {
  // A named object is an lvalue, so Create takes the overload that accepts it.
  const Parameter<T> parameter = MakeParameter();
  auto context = ClientContext<T>::Create(parameter);
}

// True exactly when Create accepts an argument of value category P.
template <typename P>
concept ContextFrom = requires(P&& p) { ClientContext<T>::Create(std::forward<P>(p)); };
static_assert(ContextFrom<const Parameter<T>&> && ContextFrom<Parameter<T>&>);
// Both the non-const and the const rvalue must be refused; refusing only the non-const one would
// let a const temporary bind to const Parameter&.
static_assert(!ContextFrom<Parameter<T>> && !ContextFrom<const Parameter<T>>);

// Constructible from either kind of lvalue reference, and from neither kind of prvalue.
template <typename Kept>
constexpr bool kKeepsParameter = std::is_constructible_v<Kept, const Parameter<T>&> &&
                                 std::is_constructible_v<Kept, Parameter<T>&> &&
                                 !std::is_constructible_v<Kept, Parameter<T>> &&
                                 !std::is_constructible_v<Kept, const Parameter<T>>;
static_assert(kKeepsParameter<ClientContext<T>>);
static_assert(kKeepsParameter<NTTHandler<T>>);
static_assert(kKeepsParameter<ElementWiseHandler<T>>);
static_assert(kKeepsParameter<ClientOps<T>>);

using P = Parameter<T>;
using H = NTTHandler<T>;
// The encoder keeps both arguments, so either one being a temporary is refused, as is both.
static_assert(std::is_constructible_v<Encoder<T>, const P&, const H&>);
static_assert(!std::is_constructible_v<Encoder<T>, P, const H&>);
static_assert(!std::is_constructible_v<Encoder<T>, const P&, H>);
static_assert(!std::is_constructible_v<Encoder<T>, P, H>);

using V = DeviceVector<T>;
using View = RlweCiphertextConstView<T>;
// A ciphertext view keeps both vectors, or the ciphertext, so a temporary in any of those
// positions is refused.
static_assert(std::is_constructible_v<View, const V&, const V&, RingBasis<T>, SecretExpr>);
static_assert(!std::is_constructible_v<View, V, const V&, RingBasis<T>, SecretExpr>);
static_assert(!std::is_constructible_v<View, const V&, V, RingBasis<T>, SecretExpr>);
static_assert(!std::is_constructible_v<View, V, V, RingBasis<T>, SecretExpr>);
static_assert(std::is_constructible_v<View, const Ciphertext<T>&, RingBasis<T>, SecretExpr>);
static_assert(!std::is_constructible_v<View, Ciphertext<T>, RingBasis<T>, SecretExpr>);

using Chain = std::vector<std::unique_ptr<UserInterface<T>>>;
template <typename C>
concept ChainViewFrom = requires(C&& c) { UserInterface<T>::GetMultiRingEvkMapView(std::forward<C>(c)); };
static_assert(ChainViewFrom<const Chain&> && ChainViewFrom<Chain&>);
// A view of the chain's key maps cannot be taken from a temporary chain.
static_assert(!ChainViewFrom<Chain>);

#endif

}  // namespace kept_arguments
