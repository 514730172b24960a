# The twins stage's own check of scripts/check-twin-returns.py: two i386 stdcall functions
# of 8 bytes of arguments with two returns each, one on a branch. VBBothPaths removes 8 bytes
# on both paths; VBBranchPath only on the first, so the check must fail it.
    .text
    .globl VBBothPaths
    .type VBBothPaths, @function
VBBothPaths:
    movl 4(%esp), %eax
    testl %eax, %eax
    je 1f
    ret $8
1:  xorl %eax, %eax
    ret $8
    .size VBBothPaths, .-VBBothPaths

    .globl VBBranchPath
    .type VBBranchPath, @function
VBBranchPath:
    movl 4(%esp), %eax
    testl %eax, %eax
    je 1f
    ret $8
1:  xorl %eax, %eax
    ret $4
    .size VBBranchPath, .-VBBranchPath

    .section .note.GNU-stack,"",@progbits
