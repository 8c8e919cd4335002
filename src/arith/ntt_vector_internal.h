// Vector transform drivers, written once over a lane-type V that supplies
// loads, lane permutes and the Shoup product. Included inside an anonymous
// namespace of each vector translation unit, after its target pragma, so
// every instantiation is compiled for that unit's instruction set only.
//
// V provides: T, R, kLanes; a constructor from q with members q and q2 (2q);
// Tw Prep(R w, R wq) and MulShoup(R a, Tw) (a·w mod q in [0, 2q) for the
// lazy words of the butterflies); PrepAny/MulShoupAny (the same for any
// word); static Load, Store, Set1, Add, Sub, Min, And, SignMask, Permute2
// (lane select from the concatenation of two registers), Permute1,
// LoadPartial (first n words, zero above); Reduce(x, b) and Centre(x, half).

template <class V, bool kBig>
struct Drivers {
  using T = typename V::T;
  using R = typename V::R;
  using Tw = typename V::Tw;
  static constexpr int L = V::kLanes;

  // Lane maps of a stage whose half length h is below the lane count: a
  // chunk of 2L words splits into the L upper words of the butterflies (u),
  // the L lower ones (v), and back; t spreads the chunk's L/h twiddles.
  struct SmallMaps {
    R u, v, back0, back1, t;
    void Init(int h) {
      alignas(64) T iu[L], iv[L], b0[L], b1[L], it[L];
      for (int l = 0; l < L; ++l) {
        iu[l] = static_cast<T>((l / h) * 2 * h + l % h);
        iv[l] = static_cast<T>(iu[l] + h);
        it[l] = static_cast<T>(l / h);
      }
      for (int p = 0; p < 2 * L; ++p) {
        const int blk = p / (2 * h), off = p % (2 * h);
        const int src = off < h ? blk * h + off : L + blk * h + off - h;
        (p < L ? b0[p] : b1[p - L]) = static_cast<T>(src);
      }
      u = V::Load(iu);
      v = V::Load(iv);
      back0 = V::Load(b0);
      back1 = V::Load(b1);
      t = V::Load(it);
    }
  };
  // Half lengths below the lane count: 1, 2, ... L/2, at most this many.
  static constexpr int kMaxSmall = L == 16 ? 4 : L == 8 ? 3 : 2;

  // The twiddles of a chunk of 2L words at half length h: entries
  // first + c/(2h) onward, each spread over its h lanes.
  static Tw ChunkTwiddles(const V& vq, const SmallMaps& mp, const T* w, const T* wq, int h) {
    return vq.Prep(V::Permute1(mp.t, V::LoadPartial(w, L / h)), V::Permute1(mp.t, V::LoadPartial(wq, L / h)));
  }

  // Forward (Cooley-Tukey) butterfly on words below 2b: u + w·v, u - w·v.
  static inline void Fwd(const V& vq, R b, R& x, R& y, const Tw& tw) {
    const R u = V::Reduce(x, b);
    R t = vq.MulShoup(y, tw);
    if constexpr (kBig) t = V::Reduce(t, vq.q);
    x = V::Add(u, t);
    y = V::Add(V::Sub(u, t), b);
  }

  // Inverse (Gentleman-Sande) butterfly on words below b: u + v, w·(u - v).
  static inline void Inv(const V& vq, R b, R& x, R& y, const Tw& tw) {
    const R s = V::Reduce(V::Add(x, y), b);
    R d = vq.MulShoup(V::Add(V::Sub(x, y), b), tw);
    if constexpr (kBig) d = V::Reduce(d, vq.q);
    x = s;
    y = d;
  }

  static void Ntt(const KernelArgs<T>& k) {
    const V vq(k.q);
    T* a = k.a;
    const int N = k.N;
    const R b = kBig ? vq.q : vq.q2;
    const Tw rtw = vq.PrepAny(V::Set1(k.r_mod), V::Set1(k.r_mod_quot));
    const R r2 = V::Set1(k.r_squared);
    auto conv = [&](R x) {
      R t = V::Reduce(vq.MulShoupAny(x, rtw), vq.q);
      t = V::Sub(t, V::And(V::SignMask(x), r2));
      return V::Min(t, V::Add(t, vq.q));
    };
    auto full = [&](R x) {
      if constexpr (!kBig) x = V::Reduce(x, vq.q2);
      return V::Reduce(x, vq.q);
    };
    for (int m = 1, h = N / 2; m < N; m <<= 1, h >>= 1) {
      if (h >= 2 * L) {
        // Stages m and 2m in one pass: each group of four words goes through
        // both butterfly levels in registers, half the loads and stores.
        const bool first_conv = m == 1 && k.to_montgomery;
        const int g = h / 2;
        for (int i = 0; i < m; ++i) {
          const Tw tw = vq.Prep(V::Set1(k.w[m + i]), V::Set1(k.wq[m + i]));
          const Tw tw0 = vq.Prep(V::Set1(k.w[2 * m + 2 * i]), V::Set1(k.wq[2 * m + 2 * i]));
          const Tw tw1 = vq.Prep(V::Set1(k.w[2 * m + 2 * i + 1]), V::Set1(k.wq[2 * m + 2 * i + 1]));
          T* p = a + 2 * h * i;
          for (int j = 0; j < g; j += L) {
            R x0 = V::Load(p + j), x1 = V::Load(p + g + j), x2 = V::Load(p + h + j), x3 = V::Load(p + h + g + j);
            if (first_conv) {
              x0 = conv(x0);
              x1 = conv(x1);
              x2 = conv(x2);
              x3 = conv(x3);
            }
            Fwd(vq, b, x0, x2, tw);
            Fwd(vq, b, x1, x3, tw);
            Fwd(vq, b, x0, x1, tw0);
            Fwd(vq, b, x2, x3, tw1);
            V::Store(p + j, x0);
            V::Store(p + g + j, x1);
            V::Store(p + h + j, x2);
            V::Store(p + h + g + j, x3);
          }
        }
        m <<= 1;
        h >>= 1;
      } else if (h >= L) {
        const bool first_conv = m == 1 && k.to_montgomery;
        for (int i = 0; i < m; ++i) {
          const Tw tw = vq.Prep(V::Set1(k.w[m + i]), V::Set1(k.wq[m + i]));
          T* xp = a + 2 * h * i;
          T* yp = xp + h;
          if (first_conv) {
            for (int j = 0; j < h; j += L) {
              R x = conv(V::Load(xp + j)), y = conv(V::Load(yp + j));
              Fwd(vq, b, x, y, tw);
              V::Store(xp + j, x);
              V::Store(yp + j, y);
            }
          } else {
            for (int j = 0; j < h; j += L) {
              R x = V::Load(xp + j), y = V::Load(yp + j);
              Fwd(vq, b, x, y, tw);
              V::Store(xp + j, x);
              V::Store(yp + j, y);
            }
          }
        }
      } else {
        // Every remaining stage (h below the lane count) chunk by chunk, so
        // each chunk of 2L words stays in registers through all of them.
        SmallMaps maps[kMaxSmall];
        int count = 0;
        for (int hh = h; hh >= 1; hh >>= 1) maps[count++].Init(hh);
        for (int c = 0; c < N; c += 2 * L) {
          R x0 = V::Load(a + c), x1 = V::Load(a + c + L);
          for (int s = 0, mm = m, hh = h; s < count; ++s, mm <<= 1, hh >>= 1) {
            const SmallMaps& mp = maps[s];
            R x = V::Permute2(x0, mp.u, x1), y = V::Permute2(x0, mp.v, x1);
            const int at = mm + c / (2 * hh);
            Fwd(vq, b, x, y, ChunkTwiddles(vq, mp, k.w + at, k.wq + at, hh));
            if (s == count - 1) {
              x = full(x);
              y = full(y);
            }
            x0 = V::Permute2(x, mp.back0, y);
            x1 = V::Permute2(x, mp.back1, y);
          }
          V::Store(a + c, x0);
          V::Store(a + c + L, x1);
        }
        break;
      }
    }
  }

  static void Intt(const KernelArgs<T>& k) {
    const V vq(k.q);
    T* a = k.a;
    const int N = k.N;
    const R b = kBig ? vq.q : vq.q2;
    const R half = V::Set1(k.q / 2);
    for (int t = 1, h = N / 2; t < N; t <<= 1, h >>= 1) {
      if (2 * t == N) {
        // Last stage, one block, with the final factor folded in.
        const Tw s = vq.Prep(V::Set1(k.s), V::Set1(k.s_quot));
        const Tw ws = vq.Prep(V::Set1(k.ws), V::Set1(k.ws_quot));
        for (int j = 0; j < t; j += L) {
          const R x = V::Load(a + j), y = V::Load(a + t + j);
          R u = V::Reduce(vq.MulShoup(V::Reduce(V::Add(x, y), b), s), vq.q);
          R v = V::Reduce(vq.MulShoup(V::Add(V::Sub(x, y), b), ws), vq.q);
          if (k.centred) {
            u = vq.Centre(u, half);
            v = vq.Centre(v, half);
          }
          V::Store(a + j, u);
          V::Store(a + t + j, v);
        }
      } else if (t >= L && 8 * t <= N) {
        // Stages t and 2t in one pass (the second is never the last one).
        for (int blk = 0; blk < h / 2; ++blk) {
          const Tw tw0 = vq.Prep(V::Set1(k.w[h + 2 * blk]), V::Set1(k.wq[h + 2 * blk]));
          const Tw tw1 = vq.Prep(V::Set1(k.w[h + 2 * blk + 1]), V::Set1(k.wq[h + 2 * blk + 1]));
          const Tw tw = vq.Prep(V::Set1(k.w[h / 2 + blk]), V::Set1(k.wq[h / 2 + blk]));
          T* p = a + 4 * t * blk;
          for (int j = 0; j < t; j += L) {
            R x0 = V::Load(p + j), x1 = V::Load(p + t + j), x2 = V::Load(p + 2 * t + j),
              x3 = V::Load(p + 3 * t + j);
            Inv(vq, b, x0, x1, tw0);
            Inv(vq, b, x2, x3, tw1);
            Inv(vq, b, x0, x2, tw);
            Inv(vq, b, x1, x3, tw);
            V::Store(p + j, x0);
            V::Store(p + t + j, x1);
            V::Store(p + 2 * t + j, x2);
            V::Store(p + 3 * t + j, x3);
          }
        }
        t <<= 1;
        h >>= 1;
      } else if (t >= L) {
        for (int blk = 0; blk < h; ++blk) {
          const Tw tw = vq.Prep(V::Set1(k.w[h + blk]), V::Set1(k.wq[h + blk]));
          T* xp = a + 2 * t * blk;
          T* yp = xp + t;
          for (int j = 0; j < t; j += L) {
            R x = V::Load(xp + j), y = V::Load(yp + j);
            Inv(vq, b, x, y, tw);
            V::Store(xp + j, x);
            V::Store(yp + j, y);
          }
        }
      } else {
        // The first stages (t below the lane count) chunk by chunk, each
        // chunk of 2L words in registers through all of them.
        SmallMaps maps[kMaxSmall];
        int count = 0;
        for (int tt = t; tt < L; tt <<= 1) maps[count++].Init(tt);
        for (int c = 0; c < N; c += 2 * L) {
          R x0 = V::Load(a + c), x1 = V::Load(a + c + L);
          for (int s = 0, hh = h, tt = t; s < count; ++s, hh >>= 1, tt <<= 1) {
            const SmallMaps& mp = maps[s];
            R x = V::Permute2(x0, mp.u, x1), y = V::Permute2(x0, mp.v, x1);
            const int at = hh + c / (2 * tt);
            Inv(vq, b, x, y, ChunkTwiddles(vq, mp, k.w + at, k.wq + at, tt));
            x0 = V::Permute2(x, mp.back0, y);
            x1 = V::Permute2(x, mp.back1, y);
          }
          V::Store(a + c, x0);
          V::Store(a + c + L, x1);
        }
        // Continue with the first stage at or above the lane count.
        t = L / 2;
        h = N / L;
      }
    }
  }
};
