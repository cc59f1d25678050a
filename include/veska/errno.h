// Error numbers of the MIPS o32 ABI. Functions return them negated.
#pragma once

// Host builds may already have the host's own numbering from its C library;
// kernel code means these, so they take over.
#if defined(VESKA_HOST)
#include <errno.h>
#endif

#undef EPERM
#define EPERM 1
#undef ENOENT
#define ENOENT 2
#undef ESRCH
#define ESRCH 3
#undef EINTR
#define EINTR 4
#undef EIO
#define EIO 5
#undef ENXIO
#define ENXIO 6
#undef E2BIG
#define E2BIG 7
#undef ENOEXEC
#define ENOEXEC 8
#undef EBADF
#define EBADF 9
#undef ECHILD
#define ECHILD 10
#undef EAGAIN
#define EAGAIN 11
#undef ENOMEM
#define ENOMEM 12
#undef EACCES
#define EACCES 13
#undef EFAULT
#define EFAULT 14
#undef ENOTBLK
#define ENOTBLK 15
#undef EBUSY
#define EBUSY 16
#undef EEXIST
#define EEXIST 17
#undef EXDEV
#define EXDEV 18
#undef ENODEV
#define ENODEV 19
#undef ENOTDIR
#define ENOTDIR 20
#undef EISDIR
#define EISDIR 21
#undef EINVAL
#define EINVAL 22
#undef ENFILE
#define ENFILE 23
#undef EMFILE
#define EMFILE 24
#undef ENOTTY
#define ENOTTY 25
#undef ETXTBSY
#define ETXTBSY 26
#undef EFBIG
#define EFBIG 27
#undef ENOSPC
#define ENOSPC 28
#undef ESPIPE
#define ESPIPE 29
#undef EROFS
#define EROFS 30
#undef EMLINK
#define EMLINK 31
#undef EPIPE
#define EPIPE 32
#undef EDOM
#define EDOM 33
#undef ERANGE
#define ERANGE 34
#undef ENOMSG
#define ENOMSG 35
#undef EIDRM
#define EIDRM 36
#undef EDEADLK
#define EDEADLK 45
#undef ENOLCK
#define ENOLCK 46
#undef EBADR
#define EBADR 51
#undef EXFULL
#define EXFULL 52
#undef ENOSTR
#define ENOSTR 60
#undef ENODATA
#define ENODATA 61
#undef ETIME
#define ETIME 62
#undef ENOSR
#define ENOSR 63
#undef ENONET
#define ENONET 64
#undef EREMOTE
#define EREMOTE 66
#undef ENOLINK
#define ENOLINK 67
#undef EPROTO
#define EPROTO 71
#undef EBADMSG
#define EBADMSG 77
#undef ENAMETOOLONG
#define ENAMETOOLONG 78
#undef EOVERFLOW
#define EOVERFLOW 79
#undef ENOTUNIQ
#define ENOTUNIQ 80
#undef EBADFD
#define EBADFD 81
#undef ELIBBAD
#define ELIBBAD 84
#undef EILSEQ
#define EILSEQ 88
#undef ENOSYS
#define ENOSYS 89
#undef ELOOP
#define ELOOP 90
#undef ERESTART
#define ERESTART 91
#undef ESTRPIPE
#define ESTRPIPE 92
#undef ENOTEMPTY
#define ENOTEMPTY 93
#undef EUSERS
#define EUSERS 94
#undef ENOTSOCK
#define ENOTSOCK 95
#undef EDESTADDRREQ
#define EDESTADDRREQ 96
#undef EMSGSIZE
#define EMSGSIZE 97
#undef EPROTOTYPE
#define EPROTOTYPE 98
#undef ENOPROTOOPT
#define ENOPROTOOPT 99
#undef EPROTONOSUPPORT
#define EPROTONOSUPPORT 120
#undef ESOCKTNOSUPPORT
#define ESOCKTNOSUPPORT 121
#undef EOPNOTSUPP
#define EOPNOTSUPP 122
#undef EPFNOSUPPORT
#define EPFNOSUPPORT 123
#undef EAFNOSUPPORT
#define EAFNOSUPPORT 124
#undef EADDRINUSE
#define EADDRINUSE 125
#undef EADDRNOTAVAIL
#define EADDRNOTAVAIL 126
#undef ENETDOWN
#define ENETDOWN 127
#undef ENETUNREACH
#define ENETUNREACH 128
#undef ENETRESET
#define ENETRESET 129
#undef ECONNABORTED
#define ECONNABORTED 130
#undef ECONNRESET
#define ECONNRESET 131
#undef ENOBUFS
#define ENOBUFS 132
#undef EISCONN
#define EISCONN 133
#undef ENOTCONN
#define ENOTCONN 134
#undef EUCLEAN
#define EUCLEAN 135
#undef EREMOTEIO
#define EREMOTEIO 140
#undef ESHUTDOWN
#define ESHUTDOWN 143
#undef ETOOMANYREFS
#define ETOOMANYREFS 144
#undef ETIMEDOUT
#define ETIMEDOUT 145
#undef ECONNREFUSED
#define ECONNREFUSED 146
#undef EHOSTDOWN
#define EHOSTDOWN 147
#undef EHOSTUNREACH
#define EHOSTUNREACH 148
#undef EALREADY
#define EALREADY 149
#undef EINPROGRESS
#define EINPROGRESS 150
#undef ESTALE
#define ESTALE 151
#undef ECANCELED
#define ECANCELED 158
#undef ENOMEDIUM
#define ENOMEDIUM 159
#undef EMEDIUMTYPE
#define EMEDIUMTYPE 160
#undef ENOKEY
#define ENOKEY 161
#undef EKEYEXPIRED
#define EKEYEXPIRED 162
#undef EKEYREVOKED
#define EKEYREVOKED 163
#undef EKEYREJECTED
#define EKEYREJECTED 164
#undef EOWNERDEAD
#define EOWNERDEAD 165
#undef ENOTRECOVERABLE
#define ENOTRECOVERABLE 166
#undef EDQUOT
#define EDQUOT 1133

// Kernel-internal codes that never reach user space.
#undef ERESTARTSYS
#define ERESTARTSYS 512
#undef ERESTARTNOINTR
#define ERESTARTNOINTR 513
#undef ERESTARTNOHAND
#define ERESTARTNOHAND 514
#undef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#undef ERESTART_RESTARTBLOCK
#define ERESTART_RESTARTBLOCK 516
#undef EPROBE_DEFER
#define EPROBE_DEFER 517
#undef EOPENSTALE
#define EOPENSTALE 518
#undef EBADHANDLE
#define EBADHANDLE 521
#undef ENOTSUPP
#define ENOTSUPP 524
#undef ETOOSMALL
#define ETOOSMALL 525
