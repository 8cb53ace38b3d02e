/* First-use loading of the libraries in libraries.inc. Each function listed there gets a stub of
   its own name in the program, so the linker needs no library for it (the program links with
   --as-needed, which then leaves the library out). A stub jumps through its slot; the slot first
   leads to vt_lazy_resolve, which keeps every argument register, has vt_lazy_bind (lazy_load.cpp)
   load the library and find the function, and jumps on to it with the registers as the caller
   left them, so variadic functions and C++ members pass through alike. From then on the slot
   holds the function itself. When the library cannot be loaded vt_lazy_bind throws, and the
   unwinder passes through vt_lazy_resolve by its CFI to the stub's caller. */
#if defined(__x86_64__) && defined(__ELF__)

#define VT_LAZY_LIBRARY(lib, soname) \
  .pushsection .rodata.vt_lazy, "a" ; vt_lazy_library_##lib: .asciz soname ; .popsection
#define VT_LAZY(lib, name) VT_LAZY_STUB name, vt_lazy_library_##lib

/* A slot is three words, read by vt_lazy_bind as its LazySymbol: the jump target, the
   function's name and its library's file name. */
.macro VT_LAZY_STUB name, library
  .pushsection .rodata.vt_lazy, "a"
.Lname_\name: .asciz "\name"
  .popsection
  .pushsection vt_lazy_slots, "aw", @progbits
  .p2align 3
.Lslot_\name:
  .quad .Lfirst_\name
  .quad .Lname_\name
  .quad \library
  .popsection
  .text
  .globl \name
  .hidden \name
  .type \name, @function
  .p2align 4
\name:
  jmp *.Lslot_\name(%rip)
.Lfirst_\name:
  leaq .Lslot_\name(%rip), %r11
  jmp vt_lazy_resolve
  .size \name, .-\name
.endm

  .text
  .p2align 4
  .type vt_lazy_resolve, @function
/* In: %r11 the slot; the stack as the caller of the stub left it. */
vt_lazy_resolve:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  /* The integer argument registers, %rax (the vector count of a variadic call) and %r10. */
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %r10
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  call vt_lazy_bind
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %r10
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  .cfi_def_cfa %rsp, 8
  jmp *%r11
  .cfi_endproc
  .size vt_lazy_resolve, .-vt_lazy_resolve

#include "libraries.inc"

#endif

  .section .note.GNU-stack, "", @progbits
