// The kernel's atomic read-modify-writes as ll/sc loops of its own.
//
// include/veska/compiler.h routes every __atomic_ read-modify-write builtin
// here. The compiler's own loop is made after register allocation, and the
// delay-slot filler does not see which registers stay live across it: when
// it fills a branch's slot from the branch's targets, it moves the first
// instruction after the loop into the slot of the loop's retry branch, and
// every failed sc (after any interrupt or exception between ll and sc) runs
// that instruction once more. A loop written in one asm statement under
// `.set noreorder` is out of the filler's reach: its retry slot is a nop
// and stays one, whatever the compiler's options. The loops carry no
// `sync`, as the relaxed builtins they replace carried none (this kernel
// runs on one processor); the ordering barriers stay in compiler.h.
//
// Words are updated in place. Bytes and halfwords are updated inside their
// aligned word, the rest of the word kept as the ll read it. Wider objects
// (no loop exists for them on this processor) go to the compiler's builtin.
#pragma once

#if defined(__cplusplus) && !defined(__ASSEMBLY__)

namespace __up_llsc {

typedef unsigned int word;
typedef __UINTPTR_TYPE__ uptr;

template <typename T> struct strip { typedef T type; };
template <typename T> struct strip<volatile T> { typedef T type; };
template <typename T> struct strip<const T> { typedef T type; };
template <typename T> struct strip<const volatile T> { typedef T type; };

template <typename T> struct is_ptr { static constexpr bool value = false; };
template <typename T> struct is_ptr<T *> { static constexpr bool value = true; };

template <unsigned N> struct uint_of;
template <> struct uint_of<1> { typedef unsigned char type; };
template <> struct uint_of<2> { typedef unsigned short type; };
template <> struct uint_of<4> { typedef unsigned int type; };

enum class op { add, and_, or_, xor_, xchg };

#define __UP_LLSC_HEAD ".set push\n\t.set noreorder\n1:\tll\t%0, %2\n\t"
#define __UP_LLSC_TAIL "\n\tsc\t%1, %2\n\tbeqz\t%1, 1b\n\t nop\n\t.set pop"
#define __UP_LLSC_OUT(old, tmp, mem) "=&r"(old), "=&r"(tmp), "+m"(mem)

// The word at w becomes (its value) op v; returns the value it had. An
// operand the instruction's immediate form can hold stays an immediate.
template <op O> __attribute__((always_inline)) inline word word_rmw(word *w, word v) {
  word old, tmp;
  if constexpr (O == op::add) {
    if (__builtin_constant_p(v) && (int)v >= -32768 && (int)v <= 32767)
      __asm__ __volatile__(__UP_LLSC_HEAD "addiu\t%1, %0, %3" __UP_LLSC_TAIL
                           : __UP_LLSC_OUT(old, tmp, *w) : "I"((int)v));
    else
      __asm__ __volatile__(__UP_LLSC_HEAD "addu\t%1, %0, %3" __UP_LLSC_TAIL
                           : __UP_LLSC_OUT(old, tmp, *w) : "r"(v));
  } else if constexpr (O == op::xchg) {
    __asm__ __volatile__(__UP_LLSC_HEAD "move\t%1, %z3" __UP_LLSC_TAIL
                         : __UP_LLSC_OUT(old, tmp, *w) : "Jr"(v));
  } else {
#define __UP_LLSC_LOGIC(insn)                                                              \
  if (__builtin_constant_p(v) && v <= 0xffff)                                            \
    __asm__ __volatile__(__UP_LLSC_HEAD insn "i\t%1, %0, %3" __UP_LLSC_TAIL              \
                         : __UP_LLSC_OUT(old, tmp, *w) : "K"(v));                        \
  else                                                                                   \
    __asm__ __volatile__(__UP_LLSC_HEAD insn "\t%1, %0, %3" __UP_LLSC_TAIL               \
                         : __UP_LLSC_OUT(old, tmp, *w) : "r"(v))
    if constexpr (O == op::and_) {
      __UP_LLSC_LOGIC("and");
    } else if constexpr (O == op::or_) {
      __UP_LLSC_LOGIC("or");
    } else {
      __UP_LLSC_LOGIC("xor");
    }
#undef __UP_LLSC_LOGIC
  }
  return old;
}

// Stores desired when the word holds expected; returns the value it held.
__attribute__((always_inline)) inline word word_cmpxchg(word *w, word expected, word desired) {
  word old, tmp;
  // The compare's slot copies desired into the sc's register: harmless on
  // the path that leaves, and the same on every try.
  __asm__ __volatile__(".set push\n\t.set noreorder\n"
                       "1:\tll\t%0, %2\n\t"
                       "bne\t%0, %z3, 2f\n\t"
                       " move\t%1, %z4\n\t"
                       "sc\t%1, %2\n\t"
                       "beqz\t%1, 1b\n\t"
                       " nop\n"
                       "2:\n\t.set pop"
                       : __UP_LLSC_OUT(old, tmp, *w)
                       : "Jr"(expected), "Jr"(desired));
  return old;
}

// The field of mask inside the word at w becomes (field op v); v and mask
// are already shifted into place. Returns the whole word as it was.
template <op O> __attribute__((always_inline)) inline word field_rmw(word *w, word v, word mask) {
  word old, tmp;
  if constexpr (O == op::add) {
    // The sum's carry out of the field is dropped by the merge.
    __asm__ __volatile__(__UP_LLSC_HEAD "addu\t%1, %0, %3\n\txor\t%1, %1, %0\n\tand\t%1, %1, %4\n\t"
                                        "xor\t%1, %1, %0" __UP_LLSC_TAIL
                         : __UP_LLSC_OUT(old, tmp, *w) : "r"(v), "r"(mask));
  } else if constexpr (O == op::xchg) {
    __asm__ __volatile__(__UP_LLSC_HEAD "xor\t%1, %0, %3\n\tand\t%1, %1, %4\n\txor\t%1, %1, %0" __UP_LLSC_TAIL
                         : __UP_LLSC_OUT(old, tmp, *w) : "r"(v), "r"(mask));
  } else if constexpr (O == op::and_) {
    // Bits outside the field are ones in the operand and stay as they are.
    return word_rmw<op::and_>(w, v | ~mask);
  } else if constexpr (O == op::or_) {
    return word_rmw<op::or_>(w, v & mask);
  } else {
    return word_rmw<op::xor_>(w, v & mask);
  }
  return old;
}

__attribute__((always_inline)) inline word field_cmpxchg(word *w, word expected, word desired, word mask) {
  word old, tmp, field;
  word flip = expected ^ desired;
  // When the field holds expected, the word with flip applied holds desired.
  __asm__ __volatile__(".set push\n\t.set noreorder\n"
                       "1:\tll\t%0, %3\n\t"
                       "and\t%2, %0, %5\n\t"
                       "bne\t%2, %4, 2f\n\t"
                       " xor\t%1, %0, %6\n\t"
                       "sc\t%1, %3\n\t"
                       "beqz\t%1, 1b\n\t"
                       " nop\n"
                       "2:\n\t.set pop"
                       : "=&r"(old), "=&r"(tmp), "=&r"(field), "+m"(*w)
                       : "r"(expected), "r"(mask), "r"(flip));
  return old;
}

#undef __UP_LLSC_HEAD
#undef __UP_LLSC_TAIL
#undef __UP_LLSC_OUT

// Where a byte or halfword at p sits in its aligned word.
template <unsigned N> __attribute__((always_inline)) inline unsigned field_shift(const void *p) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return (4 - N - ((uptr)p & 3)) * 8;
#else
  return ((uptr)p & 3) * 8;
#endif
}

// The operation on the object at p, of any size and type the builtins
// take; returns the object's old value as its own type's bits.
template <op O, typename U> __attribute__((always_inline)) inline U rmw_bits(void *p, U v) {
  if constexpr (sizeof(U) == 4) {
    return (U)word_rmw<O>((word *)p, (word)v);
  } else {
    word *w = (word *)((uptr)p & ~(uptr)3);
    unsigned sh = field_shift<sizeof(U)>(p);
    word mask = (word)(U)~(U)0 << sh;
    return (U)(field_rmw<O>(w, (word)v << sh, mask) >> sh);
  }
}

template <typename U> __attribute__((always_inline)) inline U cmpxchg_bits(void *p, U expected, U desired) {
  if constexpr (sizeof(U) == 4) {
    return (U)word_cmpxchg((word *)p, (word)expected, (word)desired);
  } else {
    word *w = (word *)((uptr)p & ~(uptr)3);
    unsigned sh = field_shift<sizeof(U)>(p);
    word mask = (word)(U)~(U)0 << sh;
    return (U)((field_cmpxchg(w, (word)expected << sh, (word)desired << sh, mask) & mask) >> sh);
  }
}


// The builtins' forms. The order argument is taken and not used: the
// barriers it asks for are compiler.h's. A pointer's addition counts bytes,
// as the builtins' does.
template <typename T> inline constexpr bool has_loop = sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4;

template <op O, typename T, typename V> __attribute__((always_inline)) inline auto operand_bits(V v) {
  typedef typename uint_of<sizeof(T)>::type U;
  if constexpr (is_ptr<T>::value && O != op::xchg)
    return (U)(uptr)v;
  else
    return __builtin_bit_cast(U, (T)v);
}

template <op O, typename U> __attribute__((always_inline)) inline U apply(U old, U v) {
  if constexpr (O == op::add) return (U)(old + v);
  else if constexpr (O == op::and_) return (U)(old & v);
  else if constexpr (O == op::or_) return (U)(old | v);
  else if constexpr (O == op::xor_) return (U)(old ^ v);
  else return v;
}

// fetch_op when Fetch, op_fetch otherwise; Negate makes an addition a
// subtraction.
template <op O, bool Fetch, bool Negate, typename P, typename V>
__attribute__((always_inline)) inline typename strip<P>::type rmw(P *p, V v) {
  typedef typename strip<P>::type T;
  typedef typename uint_of<sizeof(T)>::type U;
  U uv = operand_bits<O, T>(v);
  if constexpr (Negate) uv = (U)(0 - uv);
  U old = rmw_bits<O, U>((void *)p, uv);
  return __builtin_bit_cast(T, Fetch ? old : apply<O, U>(old, uv));
}

template <typename P, typename E, typename D>
__attribute__((always_inline)) inline bool compare_exchange(P *p, E *expected, D desired) {
  typedef typename strip<P>::type T;
  typedef typename uint_of<sizeof(T)>::type U;
  U want = __builtin_bit_cast(U, (T)*expected);
  U old = cmpxchg_bits<U>((void *)p, want, operand_bits<op::xchg, T>(desired));
  if (old == want) return true;
  *expected = __builtin_bit_cast(T, old);
  return false;
}

}  // namespace __up_llsc

// The forms compiler.h's macros call: the loops above for what has one,
// the builtin for the rest.
#define __UP_LLSC_RMW(name, O, fetch, negate)                                        \
  template <typename P, typename V>                                                  \
  __attribute__((always_inline)) inline auto __up_##name(P *p, V v, int) {           \
    if constexpr (__up_llsc::has_loop<P>)                                            \
      return __up_llsc::rmw<__up_llsc::op::O, fetch, negate>(p, v);                  \
    else                                                                             \
      return __atomic_##name(p, v, __ATOMIC_RELAXED);                                \
  }
__UP_LLSC_RMW(fetch_add, add, true, false)
__UP_LLSC_RMW(fetch_sub, add, true, true)
__UP_LLSC_RMW(fetch_and, and_, true, false)
__UP_LLSC_RMW(fetch_or, or_, true, false)
__UP_LLSC_RMW(fetch_xor, xor_, true, false)
__UP_LLSC_RMW(add_fetch, add, false, false)
__UP_LLSC_RMW(sub_fetch, add, false, true)
__UP_LLSC_RMW(and_fetch, and_, false, false)
__UP_LLSC_RMW(or_fetch, or_, false, false)
__UP_LLSC_RMW(xor_fetch, xor_, false, false)
__UP_LLSC_RMW(exchange_n, xchg, true, false)
#undef __UP_LLSC_RMW

template <typename P, typename E, typename D>
__attribute__((always_inline)) inline bool __up_compare_exchange_n(P *p, E *expected, D desired) {
  if constexpr (__up_llsc::has_loop<P>)
    return __up_llsc::compare_exchange(p, expected, desired);
  else
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

#endif
