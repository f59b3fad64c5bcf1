// Node lists: each family names every node once, as an entry
//
//   X(NAME, SHAPE, KERNEL, TYPES...)     e.g. X(Add, OP2, AddKernel, T, T)
//
// of a list macro `VEK_<FAMILY>_NODES(X, T)` in its header, beside the list
// of the element types its dispatch tables use. The same entry then gives
// the three spellings of the node, so none can be forgotten:
//
//   VEK_NODE_ALIAS    template <Element T> using Add = Op2<T, T, AddKernel, "Add">;
//   VEK_NODE_EXTERN   extern template class Op2<float, float, AddKernel, "Add">;   (family header)
//   VEK_NODE_DEFINE   template class Op2<float, float, AddKernel, "Add">;          (family .cpp)
//
// The header expands the list once with VEK_NODE_ALIAS over the parameter T,
// and once with VEK_NODE_EXTERN per element type; the family's translation
// unit expands it with VEK_NODE_DEFINE over the same element-type list:
//
//   #define VEK_X(T) VEK_ARITH_NODES(VEK_NODE_EXTERN, T)    (DEFINE in arith.cpp)
//   VEK_ARITH_ELEMENT_TYPES(VEK_X)
//   #undef VEK_X
//
// SHAPE is the generic node the entry is an instance of, over TYPES:
//
//   OP1        Op1<IntoType<S>, KERNEL, "NAME">      one input of element type S
//   OP2        Op2<A, B, KERNEL, "NAME">             inputs of types A and B
//   MIRRORED   Mirrored<KERNEL<T>, "NAME">           KERNEL names the node it
//                                                    runs over exchanged operands
//   MAP        Map<IntoType<S>, KERNEL>              compiled as its Op1<IntoType<S>, KERNEL>
//   REDUCTION  ReductionOp<T, KERNEL, "NAME">
//
// A node is found by grepping its name or its kernel: the list entry holds
// both. The two nodes with two type parameters, Pow and Cast, spell their
// type once in a macro of their own (ops/arith.hpp, ops/cast.hpp), as do
// the scaled logarithms (VEK_LOG_SCALED_OP1 in ops/unary.hpp).
#pragma once

#define VEK_NODE_ALIAS(NAME, SHAPE, KERNEL, ...) \
  template <Element T>                          \
  using NAME = VEK_NODE_TYPE_##SHAPE(NAME, KERNEL, __VA_ARGS__);
#define VEK_NODE_EXTERN(NAME, SHAPE, KERNEL, ...) \
  extern template class VEK_NODE_INSTANCE_##SHAPE(NAME, KERNEL, __VA_ARGS__);
#define VEK_NODE_DEFINE(NAME, SHAPE, KERNEL, ...) template class VEK_NODE_INSTANCE_##SHAPE(NAME, KERNEL, __VA_ARGS__);

#define VEK_NODE_TYPE_OP1(NAME, KERNEL, S) Op1<IntoType<S>, KERNEL, #NAME>
#define VEK_NODE_TYPE_OP2(NAME, KERNEL, A, B) Op2<A, B, KERNEL, #NAME>
#define VEK_NODE_TYPE_MIRRORED(NAME, INNER, T) Mirrored<INNER<T>, #NAME>
#define VEK_NODE_TYPE_MAP(NAME, KERNEL, S) Map<IntoType<S>, KERNEL>
#define VEK_NODE_TYPE_REDUCTION(NAME, KERNEL, T) ReductionOp<T, KERNEL, #NAME>

// What a node's code is compiled as: the node itself, except for a Map,
// whose members are all inline over its one Op1.
#define VEK_NODE_INSTANCE_OP1 VEK_NODE_TYPE_OP1
#define VEK_NODE_INSTANCE_OP2 VEK_NODE_TYPE_OP2
#define VEK_NODE_INSTANCE_MIRRORED VEK_NODE_TYPE_MIRRORED
#define VEK_NODE_INSTANCE_MAP(NAME, KERNEL, S) Op1<IntoType<S>, KERNEL>
#define VEK_NODE_INSTANCE_REDUCTION VEK_NODE_TYPE_REDUCTION
