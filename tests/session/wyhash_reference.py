#!/usr/bin/env python3
"""Prints the one-shot 64-bit wyhash (seed 0) of the test inputs of lengths
0 to 200, one decimal value per line: byte i of the input of length n is
(7*i + 13*n + 1) mod 256. An independent transcription of the steps, for the
project-path hash test."""

M = (1 << 64) - 1
S0, S1, S2, S3 = 0xA0761D6478BD642F, 0xE7037ED1A0B428DB, 0x8EBC6AF09C88C6E3, 0x589965CC75374CC3


def mum(a, b):
    p = a * b
    return p & M, p >> 64


def mix(a, b):
    lo, hi = mum(a, b)
    return lo ^ hi


def r64(s, i):
    return int.from_bytes(s[i:i + 8], "little")


def r32(s, i):
    return int.from_bytes(s[i:i + 4], "little")


def wyhash(s, seed=0):
    n = len(s)
    state = [seed ^ mix(seed ^ S0, S1), 0, 0]
    if n <= 16:
        if n >= 4:
            q = (n >> 3) << 2
            a = (r32(s, 0) << 32) | r32(s, q)
            b = (r32(s, n - 4) << 32) | r32(s, n - 4 - q)
        elif n > 0:
            a, b = (s[0] << 16) | (s[n >> 1] << 8) | s[n - 1], 0
        else:
            a = b = 0
    else:
        i = 0
        if n >= 48:
            state[1] = state[2] = state[0]
            secrets = [S1, S2, S3]
            while i + 48 < n:
                for k in range(3):
                    state[k] = mix(r64(s, i + 16 * k) ^ secrets[k], r64(s, i + 16 * k + 8) ^ state[k])
                i += 48
            state[0] ^= state[1] ^ state[2]
        while i + 16 < n:
            state[0] = mix(r64(s, i) ^ S1, r64(s, i + 8) ^ state[0])
            i += 16
        a, b = r64(s, n - 16), r64(s, n - 8)
    a ^= S1
    b ^= state[0]
    a, b = mum(a, b)
    return mix(a ^ S0 ^ n, b ^ S1)


for n in range(201):
    print(wyhash(bytes((7 * i + 13 * n + 1) % 256 for i in range(n))))
