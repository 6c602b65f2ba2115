/*
 * The integer arithmetic of the reference denoiser, one definition for both
 * executions: C++ includes this header, and the build prepends it to the
 * OpenCL kernels. Everything here is integer, so the pool path and the GPU
 * path give the same bits. Written in the subset common to C++ and OpenCL C:
 * no references, no overloads, no library calls.
 *
 * Layout: the frame is W x H 16-bit samples (a 2x2 CFA mosaic of unknown
 * order); a block is one 2x2 cell of it (BW = W / 2 by BH = H / 2 blocks),
 * so the four samples of a block are the four CFA phases at one place. All
 * filtering compares a sample only with samples of the same phase.
 *
 * Units: VST values are the variance-stabilised samples scaled so that the
 * noise of one sample has a standard deviation of `sigma` VST units (the
 * per-frame scale in the parameter block). A block luma is the sum of the
 * four VST samples of a block. Ages count frames in eighths.
 */
#ifndef PELORIX_REFERENCE_DENOISE_FIXED_H
#define PELORIX_REFERENCE_DENOISE_FIXED_H

#ifdef __OPENCL_C_VERSION__
/* Inlined into every kernel that calls it: a work item is then one body, and
 * a compiler that runs a work group as a loop over its items (a CPU device)
 * vectorises that loop only where it holds no call. */
#define DN_FN __attribute__((always_inline))
#define DN_G __global
typedef int dn_i32;
typedef uint dn_u32;
typedef ulong dn_u64;
typedef ushort dn_u16;
typedef uchar dn_u8;
#else
#include <stdint.h>
#define DN_FN static inline
#define DN_G
typedef int32_t dn_i32;
typedef uint32_t dn_u32;
typedef uint64_t dn_u64;
typedef uint16_t dn_u16;
typedef uint8_t dn_u8;
#endif

/* Largest VST value: four of them must fit a 16-bit block luma. */
#define DN_VST_MAX 16383
/* Motion blocks are 16 x 16 blocks (32 x 32 samples). */
#define DN_MB_LOG2 4
#define DN_MB (1 << DN_MB_LOG2)
/* Largest motion search radius, in blocks. */
#define DN_MAX_RADIUS 4
/* The coarse level of the motion search: one luma per 4 x 4 blocks (8 x 8
 * samples, their mean). A motion block covers 4 x 4 of them; its coarse
 * search compares the 6 x 6 around them (one coarse luma beyond each side),
 * at most DN_MAX_COARSE_RADIUS coarse steps either way. */
#define DN_COARSE_LOG2 2
#define DN_COARSE (1 << DN_COARSE_LOG2)
#define DN_MB_COARSE (DN_MB / DN_COARSE)
#define DN_COARSE_RING 1
#define DN_MAX_COARSE_RADIUS 12
#define DN_COARSE_SIDE (2 * DN_MAX_COARSE_RADIUS + 1)
/* The window searched around a candidate from the coarse level, the
 * neighbours, the previous field or the camera: half a coarse step either
 * way, so that a coarse vector reaches every whole vector it stands for. */
#define DN_FAR_RADIUS (DN_COARSE / 2)
/* Rows of history a step of the sub-block search reads: a motion block's
 * rows, the cubic's taps and one whole block of the step's reach. */
#define DN_SUBPEL_ROWS (DN_MB + 4)
/* Motion vectors are kept in sixteenths of a block, packed into one int32. */
#define DN_MV_LOG2 4
#define DN_MV_FRAC (1 << DN_MV_LOG2)
#define DN_MV_BIAS 1024
#define DN_MV_PACK(x8, y8) ((((y8) + DN_MV_BIAS) << 11) | ((x8) + DN_MV_BIAS))
#define DN_MV_X(v) (((v)&0x7FF) - DN_MV_BIAS)
#define DN_MV_Y(v) ((((v) >> 11) & 0x7FF) - DN_MV_BIAS)
/* Ages are kept in eighths of a frame; a uint8 holds up to 31 7/8 frames. */
#define DN_AGE_ONE 8
#define DN_AGE_TABLE 256
/* Fraction bits of the recursive weight of the current frame. */
#define DN_ALPHA_BITS 15
/* The spatial stage works on 5 x 5 blocks around each block. A build may
 * ask for another radius; the bound on the sums below says whether it fits. */
#ifndef DN_SPATIAL_RADIUS
#define DN_SPATIAL_RADIUS 2
#endif
#define DN_SPATIAL_TAPS ((2 * DN_SPATIAL_RADIUS + 1) * (2 * DN_SPATIAL_RADIUS + 1))
/* The GPU path's spatial kernel runs work groups of at most this many blocks
 * across and down, each over a tile of blocks (the group's and the radius
 * around it) in local memory; each work item filters DN_SPATIAL_LANES
 * neighbouring blocks of a row (4 or 8: the tile is loaded four blocks at a
 * time), so a group is at most DN_SPATIAL_GROUP_X / DN_SPATIAL_LANES items
 * across. */
#define DN_SPATIAL_GROUP_X 64
#define DN_SPATIAL_GROUP_Y 16
#ifndef DN_SPATIAL_LANES
#define DN_SPATIAL_LANES 4
#endif
/* Its kernels that move the history and filter it in time, the pyramid's
 * coarse filter and its correction take four neighbouring blocks of a row a
 * work item, in the lanes of four-wide vectors (a motion block's row is
 * whole runs of four, which share its vector). */
#define DN_ROW_LANES 4
/* The spatial result carries two fraction bits into the inverse table. */
#define DN_OUT_FRAC_BITS 2
/* Largest sum of spatial weights (every tap at 256 x 8), and the size of
 * the table of its reciprocals. */
#define DN_WEIGHT_SUM_MAX (256 * 8 * DN_SPATIAL_TAPS)
#define DN_RECIP_ENTRIES (DN_WEIGHT_SUM_MAX + 1)
#ifndef __OPENCL_C_VERSION__
/* The spatial sums are 32-bit: every tap at full weight on the largest VST
 * value, with the fraction bits and the rounding term of dn_spatial_out on
 * top, must fit. A wider neighbourhood needs wider sums. */
static_assert(((unsigned long long)DN_WEIGHT_SUM_MAX * DN_VST_MAX << DN_OUT_FRAC_BITS) +
                      DN_WEIGHT_SUM_MAX / 2 <=
                  0xFFFFFFFFull,
              "the spatial sum overflows 32 bits at this radius");
#endif

/*
 * The parameter block: one int32 array, filled once per frame on the CPU.
 * Scalars first, then the per-age tables.
 */
#define DN_P_WIDTH 0        /* W, samples */
#define DN_P_HEIGHT 1       /* H, samples */
#define DN_P_BW 2           /* W / 2, blocks */
#define DN_P_BH 3           /* H / 2, blocks */
#define DN_P_MBW 4          /* motion blocks across */
#define DN_P_MBH 5          /* motion blocks down */
#define DN_P_MAX_SAMPLE 6   /* 2^rawBitWidth - 1 */
#define DN_P_VST_TOP 7      /* largest VST value of this frame */
#define DN_P_RADIUS 8       /* motion search radius, blocks */
#define DN_P_LAMBDA 9       /* cost margin: two deviations of a difference of two motion costs of noise */
#define DN_P_AGE_LIMIT 10   /* temporal depth, eighths of a frame */
#define DN_P_RESTART 11     /* 1: no usable history (first frame, scene cut) */
#define DN_P_OUT_TOP 12     /* last index of the inverse table */
#define DN_P_LOST_SAD 13    /* a motion block matching worse is lost: twice the SAD of pure noise */
#define DN_P_CBW 14         /* coarse lumas across */
#define DN_P_CBH 15         /* coarse lumas down */
#define DN_P_CRADIUS 16     /* coarse search radius, coarse steps */
#define DN_P_CLAMBDA 17     /* the coarse search's margin per coarse step */
#define DN_P_FAR 18         /* what a vector away from the window around zero pays */
#define DN_P_FIELD 19       /* 1: the previous field holds the last frame's vectors */
#define DN_P_PYRAMID 20     /* levels of the spatial pyramid: 0 (none) or 1 */
#define DN_P_PBW 21         /* its coarse blocks across: one per 2 x 2 blocks */
#define DN_P_PBH 22         /* and down */
#define DN_P_CAM_SPACING 23 /* the camera's lattice: one motion block in this many each way */
#define DN_P_CAM_W 24       /* its motion blocks across */
#define DN_P_CAM_H 25       /* and down */
#define DN_P_CAM_FAR 26     /* what a camera vector other than zero pays, summed over the lattice */
#define DN_P_WIENER 27      /* 1: the transform-domain stage follows the bilateral */
#define DN_P_WTX 28         /* its tiles across: one before the frame, then one per 4 blocks */
#define DN_P_WTY 29         /* and down */
#define DN_P_SCALARS 32
/* sd[a]: standard deviation of one block-luma difference against history of age a. */
#define DN_P_SD (DN_P_SCALARS)
/* alpha[a]: weight of the current frame when the new age is a, Q15. */
#define DN_P_ALPHA (DN_P_SD + DN_AGE_TABLE)
/* rinv[a]: 256 * 4096 / (h * luma sigma left at age a); range weight slope. */
#define DN_P_RINV (DN_P_ALPHA + DN_AGE_TABLE)
/* rlim[a]: luma difference beyond which the range weight is 0 at age a. */
#define DN_P_RLIM (DN_P_RINV + DN_AGE_TABLE)
/* ws[25]: spatial weights of the 5 x 5 block neighbourhood, row by row. */
#define DN_P_WS (DN_P_RLIM + DN_AGE_TABLE)
/*
 * The motion test divides by the noise deviation through reciprocals:
 * z = (min(x, lim[a]) * rcp[a]) >> 16 gives x in sixteenths of the
 * deviation, exact enough below the limit, where the ramps end.
 */
/* The phase test of the spatial stage: the summed absolute difference of
 * the four phases of two blocks, less its noise floor plo[a], falls to 0 at
 * pinv/plim as the luma's does. */
#define DN_P_PLO (DN_P_WS + DN_SPATIAL_TAPS)
#define DN_P_PINV (DN_P_PLO + DN_AGE_TABLE)
#define DN_P_PLIM (DN_P_PINV + DN_AGE_TABLE)
#define DN_P_Z1R (DN_P_PLIM + DN_AGE_TABLE) /* 2^20 / (3 sd[a]) */
#define DN_P_Z1L (DN_P_Z1R + DN_AGE_TABLE)  /* 4 deviations of the summed difference, + 1 */
#define DN_P_Z2R (DN_P_Z1L + DN_AGE_TABLE)  /* 2^20 / sd[a] */
#define DN_P_Z2L (DN_P_Z2R + DN_AGE_TABLE)  /* end of the absolute-difference ramp, + 1 */
#define DN_P_Z3L (DN_P_Z2L + DN_AGE_TABLE)  /* end of the colour-change ramp, + 1 */
/* cubic[16][4]: Catmull-Rom weights (Q7, each row sums to 128) of the
 * sixteenth-block phases 0..15, for the taps at -1, 0, +1, +2 blocks. */
#define DN_P_CUBIC (DN_P_Z3L + DN_AGE_TABLE)
/* frac[a]: what a fractional vector must gain over the whole one against
 * history of age a (the cubic's lower noise and two deviations of the
 * difference of the two SADs of noise). */
#define DN_P_FRAC (DN_P_CUBIC + 4 * 16)
/* camfrac[a]: what the camera's fraction must gain over its whole vector,
 * its costs summed over the lattice, against history of mean age a, beyond
 * camfix: two deviations of the difference of the two sums of noise. */
#define DN_P_CAM_FRAC (DN_P_FRAC + DN_AGE_TABLE)
/* camfix[n][fx][fy]: how much less the cubic's moved history of n frames
 * (1 to 31) gives the sum of noise at phases fx, fy (each folded to 0..8
 * sixteenths from the nearest whole block) than the whole vector does: what
 * a camera candidate's sum has added to it, so that the candidates compare
 * by the scene alone. */
#define DN_CAM_FOLDS (DN_MV_FRAC / 2 + 1)
#define DN_CAM_AGES 32
#define DN_P_CAM_FIX (DN_P_CAM_FRAC + DN_AGE_TABLE)
/* The transform-domain stage (dn_wiener_tile). wvar[a]: the noise variance
 * of history of age a against one frame's, 2^10 at one frame. */
#define DN_WIENER_VAR_ONE 1024
#define DN_WIENER_LEVELS 1024
#define DN_P_WVAR (DN_P_CAM_FIX + DN_CAM_AGES * DN_CAM_FOLDS * DN_CAM_FOLDS)
/* winv[m], wlim[m]: 2^24 / sigma and ceil(16 sigma), sigma the deviation of
 * a channel's coefficient of noise in a tile whose blocks' wvar have the mean
 * m under the window (dn_wiener_level). */
#define DN_P_WINV (DN_P_WVAR + DN_AGE_TABLE)
#define DN_P_WLIM (DN_P_WINV + DN_WIENER_LEVELS + 1)
/* wgain[t]: 256 less the Wiener gain t^2 / (t^2 + 1), Q8: what is taken off
 * a coefficient whose pilot stands t sixteenths of sigma; 0 from 16 sigma on. */
#define DN_WIENER_GAIN_STEPS 256
#define DN_P_WGAIN (DN_P_WLIM + DN_WIENER_LEVELS + 1)
#define DN_P_COUNT (DN_P_WGAIN + DN_WIENER_GAIN_STEPS + 1)

/* Absolute-difference ramp of the motion test, sixteenths of sd: nine
 * differences have mean 7.2 sd and deviation 1.8 sd; trust falls from two
 * to four deviations above the mean. */
#define DN_Z2_END 230
#define DN_Z2_SPAN 57
/* The colour test: the three colour-difference channels of the 3 x 3 blocks,
 * 27 absolute differences of deviation sd each, have mean 21.54 sd and
 * deviation 3.13 sd; trust falls from two to four deviations above the mean
 * (27.81 to 34.07 sd), in sixteenths of sd. */
#define DN_Z3_END 545
#define DN_Z3_SPAN 100

DN_FN dn_i32 dn_clamp(dn_i32 v, dn_i32 lo, dn_i32 hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

DN_FN dn_i32 dn_abs(dn_i32 v) {
    return v < 0 ? -v : v;
}

/*
 * How much of the history (0 to 256) to keep, from the 3 x 3 block
 * neighbourhood's summed difference and summed absolute difference against
 * history of age a: the summed difference (deviation 3 sd) is trusted up to
 * two deviations and not at all beyond four; the absolute one as above.
 */
DN_FN dn_i32 dn_motion_keep(dn_i32 sum, dn_i32 sumAbs, dn_i32 colour, dn_i32 a, const DN_G dn_i32* prm) {
    const dn_i32 s1 = dn_abs(sum);
    const dn_i32 l1 = prm[DN_P_Z1L + a];
    const dn_i32 z1 = ((s1 < l1 ? s1 : l1) * prm[DN_P_Z1R + a]) >> 16;
    const dn_i32 k1 = dn_clamp(64 - z1, 0, 32) * 8;
    const dn_i32 l2 = prm[DN_P_Z2L + a];
    const dn_i32 z2 = ((sumAbs < l2 ? sumAbs : l2) * prm[DN_P_Z2R + a]) >> 16;
    const dn_i32 k2 = (dn_clamp(DN_Z2_END - z2, 0, DN_Z2_SPAN) * 256) / DN_Z2_SPAN;
    const dn_i32 l3 = prm[DN_P_Z3L + a];
    const dn_i32 z3 = ((colour < l3 ? colour : l3) * prm[DN_P_Z2R + a]) >> 16;
    const dn_i32 k3 = (dn_clamp(DN_Z3_END - z3, 0, DN_Z3_SPAN) * 256) / DN_Z3_SPAN;
    const dn_i32 k12 = k1 < k2 ? k1 : k2;
    return k12 < k3 ? k12 : k3;
}

/* A block's change of colour against the moved history: the four phases'
 * differences c - h through the 2 x 2 Hadamard transform leave the luma
 * (their sum, tested apart) and three colour-difference channels, each a
 * +-1 sum of four samples, so each has the noise deviation of a luma
 * difference. Their absolute values summed, at most 16 bits. */
DN_FN dn_u16 dn_colour_change(const DN_G dn_u16* in, const DN_G dn_u16* fwd, const DN_G dn_i32* prm,
                              dn_i32 bx, dn_i32 by, dn_i32 h0, dn_i32 h1, dn_i32 h2, dn_i32 h3) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 top = prm[DN_P_MAX_SAMPLE];
    const dn_i32 at = 2 * by * w + 2 * bx;
    const dn_i32 e0 = (dn_i32)fwd[dn_clamp(in[at], 0, top)] - h0;
    const dn_i32 e1 = (dn_i32)fwd[dn_clamp(in[at + 1], 0, top)] - h1;
    const dn_i32 e2 = (dn_i32)fwd[dn_clamp(in[at + w], 0, top)] - h2;
    const dn_i32 e3 = (dn_i32)fwd[dn_clamp(in[at + w + 1], 0, top)] - h3;
    const dn_i32 c = dn_abs(e0 - e1 + e2 - e3) + dn_abs(e0 + e1 - e2 - e3) + dn_abs(e0 - e1 - e2 + e3);
    return (dn_u16)(c < 65535 ? c : 65535);
}

/* Recursive average: p moves towards c by alpha (Q15), rounded. */
DN_FN dn_i32 dn_blend(dn_i32 c, dn_i32 p, dn_i32 alpha) {
    /* Arithmetic shift of a signed product: the same rounding on both paths. */
    return p + (((c - p) * alpha + (1 << (DN_ALPHA_BITS - 1))) >> DN_ALPHA_BITS);
}

/* Range weight of the spatial stage for a block-luma difference d >= 0: 256
 * at 0, falling linearly to 0 at the threshold of the block's age. */
DN_FN dn_i32 dn_range_weight(dn_i32 d, dn_i32 rinv, dn_i32 rlim) {
    const dn_i32 wr = 256 - (((d < rlim ? d : rlim) * rinv) >> 12);
    return wr > 0 ? wr : 0;
}

/* The same for the phases' summed absolute difference p >= 0 above its
 * noise floor: a change of colour that leaves the luma alone. The smaller
 * of the two weights counts. */
DN_FN dn_i32 dn_phase_weight(dn_i32 wl, dn_i32 p, dn_i32 plo, dn_i32 pinv, dn_i32 plim) {
    const dn_i32 e = p > plo ? p - plo : 0;
    const dn_i32 wp = 256 - (((e < plim ? e : plim) * pinv) >> 12);
    return wp < wl ? (wp > 0 ? wp : 0) : wl;
}

/* The high half of a 32 x 32-bit product. */
DN_FN dn_u32 dn_mul_hi(dn_u32 a, dn_u32 b) {
#ifdef __OPENCL_C_VERSION__
    return mul_hi(a, b);
#else
    return (dn_u32)(((uint64_t)a * b) >> 32);
#endif
}

/* The spatial result of one phase in quarter VST units, through the inverse
 * table: s / sw rounded, as a product with recip[sw] = floor((2^32 - 1) / sw)
 * (at most one quarter unit low), since the filters divide once per sample. */
DN_FN dn_u16 dn_spatial_out(dn_u32 s, dn_u32 sw, dn_u32 recip, const DN_G dn_u16* inv, dn_i32 otop) {
    const dn_u32 q = dn_mul_hi((s << DN_OUT_FRAC_BITS) + (sw >> 1), recip);
    return inv[q < (dn_u32)otop ? q : (dn_u32)otop];
}

/* Block luma of the current input: the four samples through the forward table. */
DN_FN dn_u16 dn_input_luma(const DN_G dn_u16* in, const DN_G dn_u16* fwd, const DN_G dn_i32* prm, dn_i32 bx,
                           dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 top = prm[DN_P_MAX_SAMPLE];
    const dn_i32 at = 2 * by * w + 2 * bx;
    /* Samples above the bit depth are read as the white level, never beyond the table. */
    const dn_u32 s = (dn_u32)fwd[dn_clamp(in[at], 0, top)] + fwd[dn_clamp(in[at + 1], 0, top)] +
                     fwd[dn_clamp(in[at + w], 0, top)] + fwd[dn_clamp(in[at + w + 1], 0, top)];
    return (dn_u16)s;
}

/* The history carried into the units of a frame whose noise model differs
 * from the last one's: each sample through the remap table (the last
 * frame's VST value to this frame's for the same true value), and the block
 * luma formed again from the carried samples. */
DN_FN void dn_remap_block(DN_G dn_u16* acc, DN_G dn_u16* lum, const DN_G dn_u16* remap,
                          const DN_G dn_i32* prm, dn_i32 bx, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 at = 2 * by * w + 2 * bx;
    const dn_u16 h0 = remap[acc[at] < DN_VST_MAX ? acc[at] : DN_VST_MAX];
    const dn_u16 h1 = remap[acc[at + 1] < DN_VST_MAX ? acc[at + 1] : DN_VST_MAX];
    const dn_u16 h2 = remap[acc[at + w] < DN_VST_MAX ? acc[at + w] : DN_VST_MAX];
    const dn_u16 h3 = remap[acc[at + w + 1] < DN_VST_MAX ? acc[at + w + 1] : DN_VST_MAX];
    acc[at] = h0;
    acc[at + 1] = h1;
    acc[at + w] = h2;
    acc[at + w + 1] = h3;
    lum[by * prm[DN_P_BW] + bx] = (dn_u16)((dn_u32)h0 + h1 + h2 + h3);
}

/* The SAD of a motion block's lumas (every other row, as the search reads
 * them) against the history lumas moved by (vx, vy) sixteenths of a block,
 * through the same Catmull-Rom cubic the history is moved with. Q7 x Q7
 * products of 16-bit lumas stay below 2^31. */
DN_FN dn_u32 dn_subpel_sad(const DN_G dn_u16* cur, const DN_G dn_u16* prev, const DN_G dn_i32* prm, dn_i32 x0,
                           dn_i32 y0, dn_i32 x1, dn_i32 y1, dn_i32 vx, dn_i32 vy) {
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 ox = vx >> DN_MV_LOG2;
    const dn_i32 oy = vy >> DN_MV_LOG2;
    const DN_G dn_i32* wx = prm + DN_P_CUBIC + 4 * (vx & (DN_MV_FRAC - 1));
    const DN_G dn_i32* wy = prm + DN_P_CUBIC + 4 * (vy & (DN_MV_FRAC - 1));
    /* Inside the frame by the taps, no coordinate needs clamping. */
    const int inside = x0 + ox - 1 >= 0 && x1 + ox + 2 <= bw && y0 + oy - 1 >= 0 && y1 + oy + 2 <= bh;
    dn_u32 s = 0;
    for (dn_i32 y = y0; y < y1; y += 2) {
        if (inside) {
            const DN_G dn_u16* p = prev + (y + oy - 1) * bw + ox - 1;
            const DN_G dn_u16* c = cur + y * bw;
            for (dn_i32 x = x0; x < x1; ++x) {
                dn_i32 sum = 0;
                for (dn_i32 j = 0; j < 4; ++j) {
                    const DN_G dn_u16* row = p + j * bw + x;
                    sum += wy[j] * (wx[0] * (dn_i32)row[0] + wx[1] * (dn_i32)row[1] + wx[2] * (dn_i32)row[2] +
                                    wx[3] * (dn_i32)row[3]);
                }
                s += (dn_u32)dn_abs((dn_i32)c[x] - ((sum + (1 << 13)) >> 14));
            }
            continue;
        }
        for (dn_i32 x = x0; x < x1; ++x) {
            dn_i32 sum = 0;
            for (dn_i32 j = 0; j < 4; ++j) {
                const DN_G dn_u16* row = prev + dn_clamp(y + oy + j - 1, 0, bh - 1) * bw;
                dn_i32 r = 0;
                for (dn_i32 i = 0; i < 4; ++i) {
                    r += wx[i] * (dn_i32)row[dn_clamp(x + ox + i - 1, 0, bw - 1)];
                }
                sum += wy[j] * r;
            }
            s += (dn_u32)dn_abs((dn_i32)cur[y * bw + x] - ((sum + (1 << 13)) >> 14));
        }
    }
    return s;
}

/* The coarse luma at (cx, cy): the mean of the 4 x 4 block lumas it covers,
 * the frame's last blocks repeated where it reaches beyond them. */
DN_FN dn_u16 dn_coarse_luma(const DN_G dn_u16* lum, const DN_G dn_i32* prm, dn_i32 cx, dn_i32 cy) {
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    dn_u32 s = 0;
    for (dn_i32 j = 0; j < DN_COARSE; ++j) {
        const DN_G dn_u16* row = lum + dn_clamp(cy * DN_COARSE + j, 0, bh - 1) * bw;
        for (dn_i32 i = 0; i < DN_COARSE; ++i) {
            s += row[dn_clamp(cx * DN_COARSE + i, 0, bw - 1)];
        }
    }
    return (dn_u16)((s + DN_COARSE * DN_COARSE / 2) >> (2 * DN_COARSE_LOG2));
}

/* The coarse level of both frames at (cx, cy): the input's and the history's. */
DN_FN void dn_pyramid_block(const DN_G dn_u16* lumCur, const DN_G dn_u16* lum, const DN_G dn_i32* prm,
                            DN_G dn_u16* coarseCur, DN_G dn_u16* coarsePrev, dn_i32 cx, dn_i32 cy) {
    const dn_i32 at = cy * prm[DN_P_CBW] + cx;
    coarseCur[at] = dn_coarse_luma(lumCur, prm, cx, cy);
    coarsePrev[at] = dn_coarse_luma(lum, prm, cx, cy);
}

/*
 * The coarse search of one motion block: every coarse vector within the
 * coarse radius, by the SAD of the 6 x 6 coarse lumas around the motion
 * block (coordinates clamped at the frame's edge) plus the coarse margin per
 * coarse step of its length. Writes the vector, in coarse steps, packed.
 */
DN_FN void dn_coarse_search(const DN_G dn_u16* ccur, const DN_G dn_u16* cprev, const DN_G dn_i32* prm,
                            DN_G dn_i32* cvec, dn_i32 mbx, dn_i32 mby) {
    const dn_i32 cbw = prm[DN_P_CBW];
    const dn_i32 cbh = prm[DN_P_CBH];
    const dn_i32 radius = prm[DN_P_CRADIUS];
    const dn_i32 clambda = prm[DN_P_CLAMBDA];
    const dn_i32 cx0 = dn_clamp(mbx * DN_MB_COARSE - DN_COARSE_RING, 0, cbw);
    const dn_i32 cy0 = dn_clamp(mby * DN_MB_COARSE - DN_COARSE_RING, 0, cbh);
    const dn_i32 cx1 = dn_clamp((mbx + 1) * DN_MB_COARSE + DN_COARSE_RING, 0, cbw);
    const dn_i32 cy1 = dn_clamp((mby + 1) * DN_MB_COARSE + DN_COARSE_RING, 0, cbh);
    dn_u32 best = 0xFFFFFFFFu;
    dn_i32 bx = 0;
    dn_i32 by = 0;
    const int across = cx0 - radius >= 0 && cx1 + radius <= cbw;
    for (dn_i32 dy = -radius; dy <= radius; ++dy) {
        dn_u32 row[DN_COARSE_SIDE];
        if (across && cy0 + dy >= 0 && cy1 + dy <= cbh) {
            /* Inside the frame: the costs of a row of candidates at once,
             * each coarse luma against the run of history it meets. */
            for (dn_i32 k = 0; k < 2 * radius + 1; ++k) {
                row[k] = 0;
            }
            for (dn_i32 y = cy0; y < cy1; ++y) {
                const DN_G dn_u16* c = ccur + y * cbw;
                const DN_G dn_u16* p = cprev + (y + dy) * cbw - radius;
                for (dn_i32 x = cx0; x < cx1; ++x) {
                    const dn_i32 cv = c[x];
                    for (dn_i32 k = 0; k < 2 * radius + 1; ++k) {
                        row[k] += (dn_u32)dn_abs(cv - (dn_i32)p[x + k]);
                    }
                }
            }
        } else {
            for (dn_i32 k = 0; k < 2 * radius + 1; ++k) {
                const dn_i32 dx = k - radius;
                dn_u32 s = 0;
                for (dn_i32 y = cy0; y < cy1; ++y) {
                    const DN_G dn_u16* c = ccur + y * cbw;
                    const DN_G dn_u16* p = cprev + dn_clamp(y + dy, 0, cbh - 1) * cbw;
                    for (dn_i32 x = cx0; x < cx1; ++x) {
                        s += (dn_u32)dn_abs((dn_i32)c[x] - (dn_i32)p[dn_clamp(x + dx, 0, cbw - 1)]);
                    }
                }
                row[k] = s;
            }
        }
        for (dn_i32 dx = -radius; dx <= radius; ++dx) {
            const dn_u32 s = row[dx + radius] + (dn_u32)(clambda * (dn_abs(dx) + dn_abs(dy)));
            /* Ties keep the earlier candidate; the scan order is the same on every path. */
            if (s < best) {
                best = s;
                bx = dx;
                by = dy;
            }
        }
    }
    cvec[mby * prm[DN_P_MBW] + mbx] = DN_MV_PACK(bx, by);
}

/*
 * The camera's vector at the field's own precision. One motion block's
 * search sees too little to tell a fraction of a block (or a small move)
 * from noise, so its margins keep it at zero or at a whole vector when the
 * noise is high; the camera moves every block alike, and the same costs
 * summed over many blocks tell it apart. The lattice: one motion block in
 * DN_P_CAM_SPACING each way (at most DN_CAM_BLOCKS of them), each its costs
 * against the history (capped, so that an object moving on its own adds
 * the same to every candidate), in DN_CAM_PASSES passes: the whole vectors
 * (zero, then the window of half a coarse step around the coarse camera
 * vector), then the four steps of fractions around the best so far, as the
 * block search takes them. Each pass writes a lattice block's costs; its
 * choice sums them over the lattice (64-bit integers, the same in any
 * order) and moves the search state on. The motion search then takes the
 * camera's vector as a candidate that pays nothing, as zero does.
 */
#define DN_CAM_BLOCKS 256
#define DN_CAM_GRID (2 * DN_FAR_RADIUS + 1)
/* The whole pass's candidates: zero, then the grid row by row. */
#define DN_CAM_WHOLE (1 + DN_CAM_GRID * DN_CAM_GRID)
/* A lattice block's words: its costs, then its cap and its history's mean age. */
#define DN_CAM_CAP DN_CAM_WHOLE
#define DN_CAM_AGE_AT (DN_CAM_WHOLE + 1)
#define DN_CAM_STRIDE (DN_CAM_WHOLE + 2)
#define DN_CAM_PASSES (1 + DN_MV_LOG2)
/* The search's state, after the coarse camera vector at cvec[MBW x MBH]. */
#define DN_CAM_STATE 1
#define DN_CAM_CENTRE 0 /* the centre of the next fraction step, sixteenths, packed */
#define DN_CAM_WHOLEV 1 /* the whole vector chosen, sixteenths, packed */
#define DN_CAM_STEP 2   /* the next pass: 0 whole vectors, else the step in sixteenths; -1 done */
#define DN_CAM_WCOST 3  /* the whole vector's summed cost, low word then high */
#define DN_CAM_PCOST 5  /* the best fraction's summed cost so far, low word then high */
#define DN_CAM_AGE 7    /* the lattice's mean history age */
#define DN_CAM_VECTOR 8 /* the camera's vector, sixteenths, packed: what the search reads */
#define DN_CAM_WORDS 9
/* Words of the coarse field's buffer beyond its MBW x MBH vectors. */
#define DN_CVEC_EXTRA (DN_CAM_STATE + DN_CAM_WORDS)

/*
 * The camera's motion: the coarse vector most motion blocks have (ties: the
 * first in row-major order of (dy, dx)), written after the field, at
 * cvec[MBW x MBH]. Serial; one work item on the GPU path.
 */
DN_FN void dn_global_vector(DN_G dn_i32* cvec, const DN_G dn_i32* prm) {
    const dn_i32 count = prm[DN_P_MBW] * prm[DN_P_MBH];
    const dn_i32 radius = prm[DN_P_CRADIUS];
    const dn_i32 side = 2 * radius + 1;
    dn_i32 votes[DN_COARSE_SIDE * DN_COARSE_SIDE];
    for (dn_i32 i = 0; i < side * side; ++i) {
        votes[i] = 0;
    }
    for (dn_i32 i = 0; i < count; ++i) {
        const dn_i32 v = cvec[i];
        votes[(DN_MV_Y(v) + radius) * side + DN_MV_X(v) + radius] += 1;
    }
    dn_i32 best = 0;
    for (dn_i32 i = 1; i < side * side; ++i) {
        best = votes[i] > votes[best] ? i : best;
    }
    cvec[count] = DN_MV_PACK(best % side - radius, best / side - radius);
    cvec[count + DN_CAM_STATE + DN_CAM_STEP] = 0;
}

/* The SAD of a motion block's lumas against the history's moved by whole
 * blocks, every other row (the coordinates clamped at the frame's edge):
 * half the work, and the vector still sees every column. */
DN_FN dn_u32 dn_block_sad(const DN_G dn_u16* cur, const DN_G dn_u16* prev, dn_i32 bw, dn_i32 bh, dn_i32 x0,
                          dn_i32 y0, dn_i32 x1, dn_i32 y1, dn_i32 dx, dn_i32 dy) {
    dn_u32 s = 0;
    const int inside = x0 + dx >= 0 && x1 + dx <= bw && y0 + dy >= 0 && y1 + dy <= bh;
#ifdef __OPENCL_C_VERSION__
    if (inside && x1 - x0 == DN_MB) {
        /* A whole motion block's width in vectors of four columns, added up
         * once at the end. */
        uint4 lanes = (uint4)(0);
        for (dn_i32 y = y0; y < y1; y += 2) {
            const DN_G dn_u16* c = cur + y * bw + x0;
            const DN_G dn_u16* p = prev + (y + dy) * bw + x0 + dx;
            for (dn_i32 k = 0; k < DN_MB / 4; ++k) {
                lanes += abs(convert_int4(vload4(k, c)) - convert_int4(vload4(k, p)));
            }
        }
        return lanes.s0 + lanes.s1 + lanes.s2 + lanes.s3;
    }
#endif
    if (inside && x1 - x0 == DN_MB) {
        /* A whole motion block's width: one sum per column over the rows,
         * added up once at the end (a vector's lanes, not a sum a row). */
        dn_u32 column[DN_MB];
        for (dn_i32 x = 0; x < DN_MB; ++x) {
            column[x] = 0;
        }
        for (dn_i32 y = y0; y < y1; y += 2) {
            const DN_G dn_u16* c = cur + y * bw + x0;
            const DN_G dn_u16* p = prev + (y + dy) * bw + x0 + dx;
            for (dn_i32 x = 0; x < DN_MB; ++x) {
                column[x] += (dn_u32)dn_abs((dn_i32)c[x] - (dn_i32)p[x]);
            }
        }
        for (dn_i32 x = 0; x < DN_MB; ++x) {
            s += column[x];
        }
        return s;
    }
    for (dn_i32 y = y0; y < y1; y += 2) {
        const DN_G dn_u16* c = cur + y * bw;
        if (inside) {
            const DN_G dn_u16* p = prev + (y + dy) * bw + dx;
            for (dn_i32 x = x0; x < x1; ++x) {
                s += (dn_u32)dn_abs((dn_i32)c[x] - (dn_i32)p[x]);
            }
        } else {
            const DN_G dn_u16* p = prev + dn_clamp(y + dy, 0, bh - 1) * bw;
            for (dn_i32 x = x0; x < x1; ++x) {
                s += (dn_u32)dn_abs((dn_i32)c[x] - (dn_i32)p[dn_clamp(x + dx, 0, bw - 1)]);
            }
        }
    }
    return s;
}

/* The history's mean age over the lumas a motion block's search reads
 * (every other row), in eighths, clamped to the age tables. */
DN_FN dn_i32 dn_search_age(const DN_G dn_u8* agePrev, dn_i32 bw, dn_i32 x0, dn_i32 y0, dn_i32 x1, dn_i32 y1) {
    dn_u32 ageSum = 0;
    dn_u32 ageCount = 0;
    for (dn_i32 y = y0; y < y1; y += 2) {
        for (dn_i32 x = x0; x < x1; ++x) {
            ageSum += agePrev[y * bw + x];
        }
        ageCount += (dn_u32)(x1 - x0);
    }
    return dn_clamp((dn_i32)((ageSum + ageCount / 2) / ageCount), DN_AGE_ONE, DN_AGE_TABLE - 1);
}

/* The frame's own texture over the same lumas: their SAD against the frame
 * itself one block to the side (a frame one block wide has no neighbour:
 * its texture reads as 0). History of the same scene, off by at most half a
 * block after the search, matches well below it; another scene does not. */
DN_FN dn_u32 dn_search_texture(const DN_G dn_u16* cur, dn_i32 bw, dn_i32 x0, dn_i32 y0, dn_i32 x1,
                               dn_i32 y1) {
    dn_u32 texture = 0;
    for (dn_i32 y = y0; y < y1; y += 2) {
        const DN_G dn_u16* c = cur + y * bw;
        for (dn_i32 x = x0; x < x1; ++x) {
            texture += (dn_u32)dn_abs((dn_i32)c[x] - (dn_i32)c[x + 1 < bw ? x + 1 : (x > 0 ? x - 1 : x)]);
        }
    }
    return texture;
}

/* What the lattice's sum of noise at vector (vx, vy) lacks against the
 * whole vector's (camfix), for history of mean age `age` (eighths). */
DN_FN dn_i32 dn_camera_bias(const DN_G dn_i32* prm, dn_i32 age, dn_i32 vx, dn_i32 vy) {
    const dn_i32 fx = vx & (DN_MV_FRAC - 1);
    const dn_i32 fy = vy & (DN_MV_FRAC - 1);
    const dn_i32 n = dn_clamp((age + DN_AGE_ONE / 2) / DN_AGE_ONE, 1, DN_CAM_AGES - 1);
    return prm[DN_P_CAM_FIX +
               (n * DN_CAM_FOLDS + (fx < DN_MV_FRAC - fx ? fx : DN_MV_FRAC - fx)) * DN_CAM_FOLDS +
               (fy < DN_MV_FRAC - fy ? fy : DN_MV_FRAC - fy)];
}

/* The lattice's motion block on one axis: the middle of its span. */
DN_FN dn_i32 dn_camera_block(dn_i32 i, dn_i32 spacing, dn_i32 blocks) {
    const dn_i32 at = i * spacing + spacing / 2;
    return at < blocks ? at : blocks - 1;
}

/* The whole pass's candidate k, in blocks. */
DN_FN void dn_camera_whole_of(const DN_G dn_i32* cvec, const DN_G dn_i32* prm, dn_i32 k, dn_i32* dx,
                              dn_i32* dy) {
    const dn_i32 coarse = cvec[prm[DN_P_MBW] * prm[DN_P_MBH]];
    *dx = k == 0 ? 0 : DN_MV_X(coarse) * DN_COARSE + (k - 1) % DN_CAM_GRID - DN_FAR_RADIUS;
    *dy = k == 0 ? 0 : DN_MV_Y(coarse) * DN_COARSE + (k - 1) / DN_CAM_GRID - DN_FAR_RADIUS;
}

DN_FN dn_u64 dn_camera_word64(const DN_G dn_i32* w) {
    return (dn_u64)(dn_u32)w[0] | ((dn_u64)(dn_u32)w[1] << 32);
}

DN_FN void dn_camera_set64(DN_G dn_i32* w, dn_u64 v) {
    w[0] = (dn_i32)(dn_u32)(v & 0xFFFFFFFFu);
    w[1] = (dn_i32)(dn_u32)(v >> 32);
}

/* The costs of lattice block (li, lj) for the pass the state names. */
DN_FN void dn_camera_costs(const DN_G dn_u16* cur, const DN_G dn_u16* prev, const DN_G dn_u8* agePrev,
                           const DN_G dn_i32* cvec, const DN_G dn_i32* prm, DN_G dn_i32* cam, dn_i32 li,
                           dn_i32 lj) {
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const DN_G dn_i32* state = cvec + prm[DN_P_MBW] * prm[DN_P_MBH] + DN_CAM_STATE;
    const dn_i32 step = state[DN_CAM_STEP];
    const dn_i32 x0 = dn_camera_block(li, prm[DN_P_CAM_SPACING], prm[DN_P_MBW]) * DN_MB;
    const dn_i32 y0 = dn_camera_block(lj, prm[DN_P_CAM_SPACING], prm[DN_P_MBH]) * DN_MB;
    const dn_i32 x1 = x0 + DN_MB < bw ? x0 + DN_MB : bw;
    const dn_i32 y1 = y0 + DN_MB < bh ? y0 + DN_MB : bh;
    DN_G dn_i32* out = cam + (lj * prm[DN_P_CAM_W] + li) * DN_CAM_STRIDE;
    if (step == 0) {
        /* The cap: history of the same scene near the vector matches below
         * the frame's own texture or below what noise gives; an object
         * moving on its own reaches the cap at every candidate. The mean
         * age as the search takes it. */
        const dn_u32 texture = dn_search_texture(cur, bw, x0, y0, x1, y1);
        const dn_u32 lostSad = (dn_u32)prm[DN_P_LOST_SAD];
        const dn_u32 cap = texture > lostSad ? texture : lostSad;
        out[DN_CAM_CAP] = (dn_i32)cap;
        out[DN_CAM_AGE_AT] = dn_search_age(agePrev, bw, x0, y0, x1, y1);
        for (dn_i32 k = 0; k < DN_CAM_WHOLE; ++k) {
            dn_i32 dx;
            dn_i32 dy;
            dn_camera_whole_of(cvec, prm, k, &dx, &dy);
            const dn_u32 s = dn_block_sad(cur, prev, bw, bh, x0, y0, x1, y1, dx, dy);
            out[k] = (dn_i32)(s < cap ? s : cap);
        }
        return;
    }
    if (step < 0) {
        return;
    }
    const dn_u32 cap = (dn_u32)out[DN_CAM_CAP];
    const dn_i32 centre = state[DN_CAM_CENTRE];
    const dn_i32 whole = state[DN_CAM_WHOLEV];
    for (dn_i32 k = 0; k < 9; ++k) {
        const dn_i32 vx = DN_MV_X(centre) + (k % 3 - 1) * step;
        const dn_i32 vy = DN_MV_Y(centre) + (k / 3 - 1) * step;
        /* The centre and the whole vector are not candidates of a step. */
        if (k == 4 || (vx == DN_MV_X(whole) && vy == DN_MV_Y(whole))) {
            out[k] = (dn_i32)cap;
            continue;
        }
        const dn_u32 s = dn_subpel_sad(cur, prev, prm, x0, y0, x1, y1, vx, vy);
        out[k] = (dn_i32)(s < cap ? s : cap);
    }
}

/* Candidate k's cost summed over the lattice (word k of every block). */
DN_FN dn_u64 dn_camera_sum(const DN_G dn_i32* cam, const DN_G dn_i32* prm, dn_i32 k) {
    const dn_i32 count = prm[DN_P_CAM_W] * prm[DN_P_CAM_H];
    dn_u64 s = 0;
    for (dn_i32 i = 0; i < count; ++i) {
        s += (dn_u32)cam[i * DN_CAM_STRIDE + k];
    }
    return s;
}

/* Words a pass sums: the whole pass its candidates and the ages, a step its nine. */
DN_FN dn_i32 dn_camera_words(const DN_G dn_i32* cvec, const DN_G dn_i32* prm) {
    const dn_i32 step = cvec[prm[DN_P_MBW] * prm[DN_P_MBH] + DN_CAM_STATE + DN_CAM_STEP];
    return step == 0 ? DN_CAM_STRIDE : (step > 0 ? 9 : 0);
}

/*
 * The choice of a pass from its sums (sums[k] = dn_camera_sum(k) for the
 * words dn_camera_words names). The whole pass: the least sum, where any
 * vector but zero pays the lattice's far margin (ties keep the earlier
 * candidate). A step: the least of its candidates, each sum with what
 * the cubic took off its noise put back (camfix at the lattice's mean age);
 * after the last, the fraction stands only where it beats the whole vector
 * by two deviations of the difference (camfrac).
 */
DN_FN void dn_camera_choose(const dn_u64* sums, DN_G dn_i32* cvec, const DN_G dn_i32* prm) {
    const dn_i32 count = prm[DN_P_CAM_W] * prm[DN_P_CAM_H];
    DN_G dn_i32* state = cvec + prm[DN_P_MBW] * prm[DN_P_MBH] + DN_CAM_STATE;
    const dn_i32 step = state[DN_CAM_STEP];
    if (step == 0) {
        const dn_u64 far = (dn_u64)(dn_u32)prm[DN_P_CAM_FAR];
        dn_u64 best = sums[0];
        dn_u64 cost = sums[0];
        dn_i32 bx = 0;
        dn_i32 by = 0;
        for (dn_i32 k = 1; k < DN_CAM_WHOLE; ++k) {
            dn_i32 dx;
            dn_i32 dy;
            dn_camera_whole_of(cvec, prm, k, &dx, &dy);
            if ((dx != 0 || dy != 0) && sums[k] + far < best) {
                best = sums[k] + far;
                cost = sums[k];
                bx = dx;
                by = dy;
            }
        }
        const dn_i32 v = DN_MV_PACK(bx * DN_MV_FRAC, by * DN_MV_FRAC);
        state[DN_CAM_CENTRE] = v;
        state[DN_CAM_WHOLEV] = v;
        state[DN_CAM_VECTOR] = v;
        dn_camera_set64(state + DN_CAM_WCOST, cost);
        dn_camera_set64(state + DN_CAM_PCOST, ~(dn_u64)0);
        state[DN_CAM_AGE] = (dn_i32)((sums[DN_CAM_AGE_AT] + (dn_u64)(count / 2)) / (dn_u64)count);
        state[DN_CAM_STEP] = DN_MV_FRAC / 2;
        return;
    }
    if (step < 0) {
        return;
    }
    const dn_i32 centre = state[DN_CAM_CENTRE];
    const dn_i32 whole = state[DN_CAM_WHOLEV];
    dn_u64 part = dn_camera_word64(state + DN_CAM_PCOST);
    dn_i32 next = centre;
    for (dn_i32 k = 0; k < 9; ++k) {
        const dn_i32 vx = DN_MV_X(centre) + (k % 3 - 1) * step;
        const dn_i32 vy = DN_MV_Y(centre) + (k / 3 - 1) * step;
        const dn_u64 s = sums[k] + (dn_u32)dn_camera_bias(prm, state[DN_CAM_AGE], vx, vy);
        if (k != 4 && (vx != DN_MV_X(whole) || vy != DN_MV_Y(whole)) && s < part) {
            part = s;
            next = DN_MV_PACK(vx, vy);
        }
    }
    state[DN_CAM_CENTRE] = next;
    dn_camera_set64(state + DN_CAM_PCOST, part);
    if (step > 1) {
        state[DN_CAM_STEP] = step / 2;
        return;
    }
    const dn_u64 margin = (dn_u64)(dn_u32)prm[DN_P_CAM_FRAC + state[DN_CAM_AGE]];
    state[DN_CAM_VECTOR] = part + margin < dn_camera_word64(state + DN_CAM_WCOST) ? next : whole;
    state[DN_CAM_STEP] = -1;
}

/* The camera's vector in one motion block's search, which pays nothing, as
 * zero does: it replaces the block's own vector (*px, *py) where it matches
 * at least as well as that one's cost with all it paid (`penalty`, its
 * length's or the far one, over the whole vector (wx, wy) of cost `whole`,
 * and F(age) where the fraction of cost `part` stands). Returns the cost
 * the lost test reads: the camera's vector's where it stands, else the
 * whole vector's. */
DN_FN dn_u32 dn_camera_candidate(const DN_G dn_u16* cur, const DN_G dn_u16* prev, const DN_G dn_i32* cvec,
                                 const DN_G dn_i32* prm, dn_i32 x0, dn_i32 y0, dn_i32 x1, dn_i32 y1,
                                 dn_i32 age, dn_u32 penalty, dn_u32 whole, dn_u32 part, dn_i32 wx, dn_i32 wy,
                                 dn_i32* px, dn_i32* py) {
    const int fraction = *px != wx || *py != wy;
    const dn_u64 own =
        (dn_u64)penalty + (fraction ? (dn_u64)part + (dn_u32)prm[DN_P_FRAC + age] : (dn_u64)whole);
    const dn_u32 match = whole;
    const dn_i32 camera = cvec[prm[DN_P_MBW] * prm[DN_P_MBH] + DN_CAM_STATE + DN_CAM_VECTOR];
    const dn_i32 vx = DN_MV_X(camera);
    const dn_i32 vy = DN_MV_Y(camera);
    if (vx == *px && vy == *py) {
        return match;
    }
    const dn_u32 s = ((vx | vy) & (DN_MV_FRAC - 1)) == 0
                         ? dn_block_sad(cur, prev, prm[DN_P_BW], prm[DN_P_BH], x0, y0, x1, y1,
                                        vx >> DN_MV_LOG2, vy >> DN_MV_LOG2)
                         : dn_subpel_sad(cur, prev, prm, x0, y0, x1, y1, vx, vy);
    /* A fraction's SAD has the cubic's lower noise: this block's share of
     * the lattice's bias at the camera's phase is put back, so that it
     * competes by the scene alone. */
    const dn_i32 fix = dn_camera_bias(prm, age, vx, vy) / (prm[DN_P_CAM_W] * prm[DN_P_CAM_H]);
    if ((dn_u64)s + (dn_u32)fix > own) {
        return match;
    }
    *px = vx;
    *py = vy;
    return s;
}

/*
 * Motion search of one motion block against the history luma, coarse to
 * fine. Two windows of whole-block vectors: the one around zero (radius R,
 * lambda per block of length up to the far margin: noise alone does not
 * move a vector off zero), and one of half a coarse step around the best of
 * the far candidates (the motion block's coarse vector, its four
 * neighbours', its vector in the previous field, the camera's), where every
 * vector pays the far margin. The least cost of both is refined to sixteenths
 * of a block by a search of the fractions around it, which stand where the
 * history moved by them matches better by what noise does not give. Writes
 * the vector (DN_MV_PACK) and the lost flag in sad[].
 */
DN_FN void dn_motion_search(const DN_G dn_u16* cur, const DN_G dn_u16* prev, const DN_G dn_u8* agePrev,
                            const DN_G dn_i32* cvec, const DN_G dn_i32* mvPrev, const DN_G dn_i32* prm,
                            DN_G dn_i32* mv, DN_G dn_i32* sad, dn_i32 mbx, dn_i32 mby) {
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 mbw = prm[DN_P_MBW];
    const dn_i32 mbh = prm[DN_P_MBH];
    const dn_i32 radius = prm[DN_P_RADIUS];
    const dn_i32 lambda = prm[DN_P_LAMBDA];
    const dn_i32 reach = prm[DN_P_CRADIUS] * DN_COARSE;
    const dn_u32 farMargin = (dn_u32)prm[DN_P_FAR];
    const dn_i32 x0 = mbx * DN_MB;
    const dn_i32 y0 = mby * DN_MB;
    const dn_i32 x1 = x0 + DN_MB < bw ? x0 + DN_MB : bw;
    const dn_i32 y1 = y0 + DN_MB < bh ? y0 + DN_MB : bh;
    const dn_i32 index = mby * mbw + mbx;
    dn_u32 best = 0xFFFFFFFFu;
    dn_u32 bestPenalty = 0;
    dn_i32 bestX = 0;
    dn_i32 bestY = 0;
    for (dn_i32 dy = -radius; dy <= radius; ++dy) {
        for (dn_i32 dx = -radius; dx <= radius; ++dx) {
            const dn_u32 length = (dn_u32)(lambda * (dn_abs(dx) + dn_abs(dy)));
            const dn_u32 penalty = length < farMargin ? length : farMargin;
            const dn_u32 s = penalty + dn_block_sad(cur, prev, bw, bh, x0, y0, x1, y1, dx, dy);
            /* Ties keep the earlier candidate; the scan order is the same on every path. */
            if (s < best) {
                best = s;
                bestPenalty = penalty;
                bestX = dx;
                bestY = dy;
            }
        }
    }
    /* The far candidates, in whole blocks, each within the coarse reach. */
    dn_i32 cx[7];
    dn_i32 cy[7];
    dn_i32 n = 0;
    const dn_i32 camera = cvec[mbw * mbh];
    cx[n] = DN_MV_X(camera) * DN_COARSE;
    cy[n++] = DN_MV_Y(camera) * DN_COARSE;
    for (dn_i32 k = 0; k < 5; ++k) {
        const dn_i32 nx = mbx + (k == 1 ? -1 : (k == 2 ? 1 : 0));
        const dn_i32 ny = mby + (k == 3 ? -1 : (k == 4 ? 1 : 0));
        if (nx >= 0 && nx < mbw && ny >= 0 && ny < mbh) {
            const dn_i32 v = cvec[ny * mbw + nx];
            cx[n] = DN_MV_X(v) * DN_COARSE;
            cy[n++] = DN_MV_Y(v) * DN_COARSE;
        }
    }
    if (prm[DN_P_FIELD] != 0) {
        /* Arithmetic shifts: the nearest whole block, halves away from minus infinity. */
        const dn_i32 v = mvPrev[index];
        cx[n] = dn_clamp((DN_MV_X(v) + DN_MV_FRAC / 2) >> DN_MV_LOG2, -reach, reach);
        cy[n++] = dn_clamp((DN_MV_Y(v) + DN_MV_FRAC / 2) >> DN_MV_LOG2, -reach, reach);
    }
    dn_u32 centreCost = 0xFFFFFFFFu;
    dn_i32 ox = 0;
    dn_i32 oy = 0;
    for (dn_i32 k = 0; k < n; ++k) {
        int seen = cx[k] == 0 && cy[k] == 0;
        for (dn_i32 j = 0; j < k; ++j) {
            seen = seen || (cx[j] == cx[k] && cy[j] == cy[k]);
        }
        if (!seen) {
            const dn_u32 s = dn_block_sad(cur, prev, bw, bh, x0, y0, x1, y1, cx[k], cy[k]);
            if (s < centreCost) {
                centreCost = s;
                ox = cx[k];
                oy = cy[k];
            }
        }
    }
    int farBest = 0;
    if (ox != 0 || oy != 0) {
        for (dn_i32 dy = -DN_FAR_RADIUS; dy <= DN_FAR_RADIUS; ++dy) {
            for (dn_i32 dx = -DN_FAR_RADIUS; dx <= DN_FAR_RADIUS; ++dx) {
                const dn_u32 penalty = farMargin;
                const dn_u32 s = penalty + (dx == 0 && dy == 0 ? centreCost
                                                               : dn_block_sad(cur, prev, bw, bh, x0, y0, x1,
                                                                              y1, ox + dx, oy + dy));
                if (s < best) {
                    best = s;
                    bestPenalty = penalty;
                    bestX = dx;
                    bestY = dy;
                    farBest = 1;
                }
            }
        }
    }
    if (farBest) {
        bestX += ox;
        bestY += oy;
    }
    const dn_u32 whole = best - bestPenalty;
    /* Sub-block refinement, searched: the eight half-block neighbours of the
     * whole vector, then the eight quarter-, eighth- and sixteenth-block
     * neighbours of the best so far, each by the SAD against the history
     * moved through the warp's own cubic. A fraction stands only where it
     * matches better than the whole vector by the margin, which noise alone
     * does not give. */
    const dn_i32 wx = bestX * DN_MV_FRAC;
    const dn_i32 wy = bestY * DN_MV_FRAC;
    /* The history's mean age over the motion block: older history is less
     * noisy, and noise alone then favours a fraction by less. */
    const dn_i32 fracAge = dn_search_age(agePrev, bw, x0, y0, x1, y1);
    dn_u32 part = 0xFFFFFFFFu;
    dn_i32 px = wx;
    dn_i32 py = wy;
    for (dn_i32 step = DN_MV_FRAC / 2; step >= 1; step /= 2) {
        const dn_i32 cx0 = px;
        const dn_i32 cy0 = py;
        /* The rows and columns the step's candidates read. */
        const dn_i32 rlo = y0 + ((cy0 - step) >> DN_MV_LOG2) - 1;
        const dn_i32 rhi = y1 + ((cy0 + step) >> DN_MV_LOG2) + 2;
        const dn_i32 clo = x0 + ((cx0 - step) >> DN_MV_LOG2) - 1;
        const dn_i32 chi = x1 + ((cx0 + step) >> DN_MV_LOG2) + 2;
#ifdef __OPENCL_C_VERSION__
        if (rlo >= 0 && rhi <= bh && clo >= 0 && chi <= bw) {
            dn_u32 cost[3][3];
            /* On a GPU a work item keeps no rows of sums (a mobile GPU would
             * spill them to memory): each sample's horizontal sums over the
             * four or five rows its three row phases read are formed where
             * they are used. The same integers as below, more products, all
             * in registers. A step spans at most one whole row of vectors. */
            const dn_i32 oyLo = (cy0 - step) >> DN_MV_LOG2;
            const int fifth = ((cy0 + step) >> DN_MV_LOG2) > oyLo;
            for (dn_i32 i = -1; i <= 1; ++i) {
                const dn_i32 vx = cx0 + i * step;
                const dn_i32 ox = vx >> DN_MV_LOG2;
                const DN_G dn_i32* wh = prm + DN_P_CUBIC + 4 * (vx & (DN_MV_FRAC - 1));
                const dn_i32 vyA = cy0 - step;
                const dn_i32 vyC = cy0 + step;
                const DN_G dn_i32* wa = prm + DN_P_CUBIC + 4 * (vyA & (DN_MV_FRAC - 1));
                const DN_G dn_i32* wb = prm + DN_P_CUBIC + 4 * (cy0 & (DN_MV_FRAC - 1));
                const DN_G dn_i32* wc = prm + DN_P_CUBIC + 4 * (vyC & (DN_MV_FRAC - 1));
                const int da = (vyA >> DN_MV_LOG2) > oyLo;
                const int db = (cy0 >> DN_MV_LOG2) > oyLo;
                const int dc = (vyC >> DN_MV_LOG2) > oyLo;
                dn_u32 sa = 0;
                dn_u32 sb = 0;
                dn_u32 sc = 0;
                if (x1 - x0 == DN_MB) {
                    /* A whole motion block's width: four neighbouring
                     * columns at a time in a vector's lanes, from vector
                     * loads of neighbouring samples, summed once at the end. */
                    const dn_i32 h0w = wh[0];
                    const dn_i32 h1w = wh[1];
                    const dn_i32 h2w = wh[2];
                    const dn_i32 h3w = wh[3];
                    uint4 la = (uint4)(0);
                    uint4 lb = (uint4)(0);
                    uint4 lc = (uint4)(0);
                    /* Down each run of four columns, the horizontal sums of
                     * the rows a sample row's window shares with the next
                     * one's (every other row: three of five) are kept. */
#define DN_SUBPEL_ROW4(q)                                                          \
    (h0w * convert_int4(vload4(0, (q))) + h1w * convert_int4(vload4(0, (q) + 1)) + \
     h2w * convert_int4(vload4(0, (q) + 2)) + h3w * convert_int4(vload4(0, (q) + 3)))
                    for (dn_i32 k = 0; k < DN_MB; k += 4) {
                        const DN_G dn_u16* p = prev + (y0 + oyLo - 1) * bw + x0 + ox - 1 + k;
                        int4 h0 = DN_SUBPEL_ROW4(p);
                        int4 h1 = DN_SUBPEL_ROW4(p + bw);
                        int4 h2 = DN_SUBPEL_ROW4(p + 2 * bw);
                        int4 h3 = DN_SUBPEL_ROW4(p + 3 * bw);
                        int4 h4 = fifth ? DN_SUBPEL_ROW4(p + 4 * bw) : (int4)(0);
                        for (dn_i32 y = y0; y < y1; y += 2) {
                            const int4 t = convert_int4(vload4(0, cur + y * bw + x0 + k));
                            const int4 ua = da ? wa[0] * h1 + wa[1] * h2 + wa[2] * h3 + wa[3] * h4
                                               : wa[0] * h0 + wa[1] * h1 + wa[2] * h2 + wa[3] * h3;
                            const int4 ub = db ? wb[0] * h1 + wb[1] * h2 + wb[2] * h3 + wb[3] * h4
                                               : wb[0] * h0 + wb[1] * h1 + wb[2] * h2 + wb[3] * h3;
                            const int4 uc = dc ? wc[0] * h1 + wc[1] * h2 + wc[2] * h3 + wc[3] * h4
                                               : wc[0] * h0 + wc[1] * h1 + wc[2] * h2 + wc[3] * h3;
                            la += abs(t - ((ua + (1 << 13)) >> 14));
                            lb += abs(t - ((ub + (1 << 13)) >> 14));
                            lc += abs(t - ((uc + (1 << 13)) >> 14));
                            if (y + 2 < y1) {
                                /* The next window starts two rows down. */
                                const DN_G dn_u16* q = p + (y - y0 + 2) * bw;
                                h0 = h2;
                                h1 = h3;
                                h2 = fifth ? h4 : DN_SUBPEL_ROW4(q + 2 * bw);
                                h3 = DN_SUBPEL_ROW4(q + 3 * bw);
                                h4 = fifth ? DN_SUBPEL_ROW4(q + 4 * bw) : (int4)(0);
                            }
                        }
                    }
#undef DN_SUBPEL_ROW4
                    sa = la.s0 + la.s1 + la.s2 + la.s3;
                    sb = lb.s0 + lb.s1 + lb.s2 + lb.s3;
                    sc = lc.s0 + lc.s1 + lc.s2 + lc.s3;
                }
                for (dn_i32 y = y0; x1 - x0 != DN_MB && y < y1; y += 2) {
                    const DN_G dn_u16* c = cur + y * bw;
                    const DN_G dn_u16* p = prev + (y + oyLo - 1) * bw + ox - 1;
                    for (dn_i32 x = x0; x < x1; ++x) {
                        const DN_G dn_u16* q = p + x;
                        const dn_i32 h0 = wh[0] * (dn_i32)q[0] + wh[1] * (dn_i32)q[1] + wh[2] * (dn_i32)q[2] +
                                          wh[3] * (dn_i32)q[3];
                        q += bw;
                        const dn_i32 h1 = wh[0] * (dn_i32)q[0] + wh[1] * (dn_i32)q[1] + wh[2] * (dn_i32)q[2] +
                                          wh[3] * (dn_i32)q[3];
                        q += bw;
                        const dn_i32 h2 = wh[0] * (dn_i32)q[0] + wh[1] * (dn_i32)q[1] + wh[2] * (dn_i32)q[2] +
                                          wh[3] * (dn_i32)q[3];
                        q += bw;
                        const dn_i32 h3 = wh[0] * (dn_i32)q[0] + wh[1] * (dn_i32)q[1] + wh[2] * (dn_i32)q[2] +
                                          wh[3] * (dn_i32)q[3];
                        q += bw;
                        const dn_i32 h4 = fifth ? wh[0] * (dn_i32)q[0] + wh[1] * (dn_i32)q[1] +
                                                      wh[2] * (dn_i32)q[2] + wh[3] * (dn_i32)q[3]
                                                : 0;
                        const dn_i32 t = c[x];
                        const dn_i32 ua = da ? wa[0] * h1 + wa[1] * h2 + wa[2] * h3 + wa[3] * h4
                                             : wa[0] * h0 + wa[1] * h1 + wa[2] * h2 + wa[3] * h3;
                        const dn_i32 ub = db ? wb[0] * h1 + wb[1] * h2 + wb[2] * h3 + wb[3] * h4
                                             : wb[0] * h0 + wb[1] * h1 + wb[2] * h2 + wb[3] * h3;
                        const dn_i32 uc = dc ? wc[0] * h1 + wc[1] * h2 + wc[2] * h3 + wc[3] * h4
                                             : wc[0] * h0 + wc[1] * h1 + wc[2] * h2 + wc[3] * h3;
                        sa += (dn_u32)dn_abs(t - ((ua + (1 << 13)) >> 14));
                        sb += (dn_u32)dn_abs(t - ((ub + (1 << 13)) >> 14));
                        sc += (dn_u32)dn_abs(t - ((uc + (1 << 13)) >> 14));
                    }
                }
                cost[0][i + 1] = sa;
                cost[1][i + 1] = sb;
                cost[2][i + 1] = sc;
            }
            for (dn_i32 j = -1; j <= 1; ++j) {
                for (dn_i32 i = -1; i <= 1; ++i) {
                    const dn_i32 vx = cx0 + i * step;
                    const dn_i32 vy = cy0 + j * step;
                    if ((i != 0 || j != 0) && (vx != wx || vy != wy) && cost[j + 1][i + 1] < part) {
                        part = cost[j + 1][i + 1];
                        px = vx;
                        py = vy;
                    }
                }
            }
            continue;
        }
        for (dn_i32 j = -1; j <= 1; ++j) {
            for (dn_i32 i = -1; i <= 1; ++i) {
                const dn_i32 vx = cx0 + i * step;
                const dn_i32 vy = cy0 + j * step;
                if ((i != 0 || j != 0) && (vx != wx || vy != wy)) {
                    const dn_u32 sadPart = dn_subpel_sad(cur, prev, prm, x0, y0, x1, y1, vx, vy);
                    if (sadPart < part) {
                        part = sadPart;
                        px = vx;
                        py = vy;
                    }
                }
            }
        }
#else
        /* The cubic is separable, so each column phase's horizontal taps
         * are summed once per row and shared by the three row phases (the
         * same integers as dn_subpel_sad, its clamped coordinates too:
         * only the rows' taps need them, where the step reads beyond the
         * frame). */
        const int inside = rlo >= 0 && rhi <= bh && clo >= 0 && chi <= bw;
        dn_i32 rows[3][DN_SUBPEL_ROWS][DN_MB];
        for (dn_i32 i = 0; i < 3; ++i) {
            const dn_i32 vx = cx0 + (i - 1) * step;
            const dn_i32 ox = vx >> DN_MV_LOG2;
            const DN_G dn_i32* wt = prm + DN_P_CUBIC + 4 * (vx & (DN_MV_FRAC - 1));
            for (dn_i32 r = rlo; r < rhi; ++r) {
                if (inside) {
                    const DN_G dn_u16* row = prev + r * bw + ox - 1;
                    for (dn_i32 x = x0; x < x1; ++x) {
                        rows[i][r - rlo][x - x0] = wt[0] * (dn_i32)row[x] + wt[1] * (dn_i32)row[x + 1] +
                                                   wt[2] * (dn_i32)row[x + 2] + wt[3] * (dn_i32)row[x + 3];
                    }
                    continue;
                }
                const DN_G dn_u16* row = prev + dn_clamp(r, 0, bh - 1) * bw;
                for (dn_i32 x = x0; x < x1; ++x) {
                    dn_i32 t = 0;
                    for (dn_i32 k = 0; k < 4; ++k) {
                        t += wt[k] * (dn_i32)row[dn_clamp(x + ox - 1 + k, 0, bw - 1)];
                    }
                    rows[i][r - rlo][x - x0] = t;
                }
            }
        }
        for (dn_i32 j = -1; j <= 1; ++j) {
            const dn_i32 vy = cy0 + j * step;
            const dn_i32 oy = vy >> DN_MV_LOG2;
            const DN_G dn_i32* wt = prm + DN_P_CUBIC + 4 * (vy & (DN_MV_FRAC - 1));
            for (dn_i32 i = -1; i <= 1; ++i) {
                const dn_i32 vx = cx0 + i * step;
                if ((i != 0 || j != 0) && (vx != wx || vy != wy)) {
                    dn_u32 sadPart = 0;
                    if (x1 - x0 == DN_MB) {
                        /* A whole motion block's width: summed per column, added up once. */
                        dn_u32 column[DN_MB];
                        for (dn_i32 x = 0; x < DN_MB; ++x) {
                            column[x] = 0;
                        }
                        for (dn_i32 y = y0; y < y1; y += 2) {
                            const dn_i32 r = y + oy - 1 - rlo;
                            const DN_G dn_u16* c = cur + y * bw + x0;
                            for (dn_i32 x = 0; x < DN_MB; ++x) {
                                const dn_i32 sum = wt[0] * rows[i + 1][r][x] + wt[1] * rows[i + 1][r + 1][x] +
                                                   wt[2] * rows[i + 1][r + 2][x] +
                                                   wt[3] * rows[i + 1][r + 3][x];
                                column[x] += (dn_u32)dn_abs((dn_i32)c[x] - ((sum + (1 << 13)) >> 14));
                            }
                        }
                        for (dn_i32 x = 0; x < DN_MB; ++x) {
                            sadPart += column[x];
                        }
                    }
                    for (dn_i32 y = y0; x1 - x0 != DN_MB && y < y1; y += 2) {
                        const dn_i32 r = y + oy - 1 - rlo;
                        const DN_G dn_u16* c = cur + y * bw + x0;
                        for (dn_i32 x = 0; x < x1 - x0; ++x) {
                            const dn_i32 sum = wt[0] * rows[i + 1][r][x] + wt[1] * rows[i + 1][r + 1][x] +
                                               wt[2] * rows[i + 1][r + 2][x] + wt[3] * rows[i + 1][r + 3][x];
                            sadPart += (dn_u32)dn_abs((dn_i32)c[x] - ((sum + (1 << 13)) >> 14));
                        }
                    }
                    if (sadPart < part) {
                        part = sadPart;
                        px = vx;
                        py = vy;
                    }
                }
            }
        }
#endif
    }
    if (part + (dn_u32)prm[DN_P_FRAC + fracAge] >= whole) {
        px = wx;
        py = wy;
    }
    const dn_u32 match = dn_camera_candidate(cur, prev, cvec, prm, x0, y0, x1, y1, fracAge, bestPenalty,
                                             whole, part, wx, wy, &px, &py);
    const dn_u32 texture = dn_search_texture(cur, bw, x0, y0, x1, y1);
    mv[index] = DN_MV_PACK(px, py);
    /* Lost: worse than noise explains and not much better than the frame's own texture. */
    const int lost = match > (dn_u32)prm[DN_P_LOST_SAD] && (match >> 4) * 10 > (texture >> 4) * 9;
    sad[index] = lost ? 1 : 0;
}

/* Scene cut: more than this share (per cent) of the motion blocks lost. A
 * frame's bytes fit 32 bits, so it has fewer than 2^21 motion blocks and the
 * products fit. */
#define DN_CUT_SHARE_PERCENT 50
DN_FN int dn_scene_cut(dn_i32 lost, dn_i32 count) {
    return count > 0 && (dn_u32)lost * 100u > (dn_u32)count * DN_CUT_SHARE_PERCENT;
}

/* One phase of the history at a block position given in sixteenths: the
 * Catmull-Rom interpolation over 4 x 4 blocks (same phase), in Q14 before
 * rounding, clamped to the VST range. `phase` is the sample's offset in its
 * block (0, 1, w, w + 1). */
DN_FN dn_i32 dn_history_sample(const DN_G dn_u16* acc, const DN_G dn_i32* prm, dn_i32 ix, dn_i32 iy,
                               dn_i32 fx, dn_i32 fy, dn_i32 phase, int inside) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const DN_G dn_i32* wx = prm + DN_P_CUBIC + 4 * fx;
    const DN_G dn_i32* wy = prm + DN_P_CUBIC + 4 * fy;
    dn_i32 sum = 0;
    for (dn_i32 j = 0; j < 4; ++j) {
        const dn_i32 y = inside ? iy + j - 1 : dn_clamp(iy + j - 1, 0, bh - 1);
        const DN_G dn_u16* row = acc + 2 * y * w + phase;
        dn_i32 r = 0;
        for (dn_i32 i = 0; i < 4; ++i) {
            const dn_i32 x = inside ? ix + i - 1 : dn_clamp(ix + i - 1, 0, bw - 1);
            r += wx[i] * (dn_i32)row[2 * x];
        }
        sum += wy[j] * r;
    }
    return dn_clamp((sum + (1 << 13)) >> 14, 0, prm[DN_P_VST_TOP]);
}

/*
 * First half of the temporal filter: the history moved onto the current
 * frame. Each block takes the history where its motion block's vector points,
 * at sixteenth-block precision (the four phases interpolated from their own
 * phase), the age of the nearest history block, and the luma of the moved
 * samples.
 */
DN_FN void dn_warp_block(const DN_G dn_u16* accPrev, const DN_G dn_u8* agePrev, const DN_G dn_i32* mv,
                         const DN_G dn_u16* in, const DN_G dn_u16* fwd, const DN_G dn_i32* prm,
                         DN_G dn_u16* accWarp, DN_G dn_u16* lumWarp, DN_G dn_u16* colWarp,
                         DN_G dn_u8* ageWarp, dn_i32 bx, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 v = mv[(by >> DN_MB_LOG2) * prm[DN_P_MBW] + (bx >> DN_MB_LOG2)];
    const dn_i32 pxf = bx * DN_MV_FRAC + DN_MV_X(v);
    const dn_i32 pyf = by * DN_MV_FRAC + DN_MV_Y(v);
    /* Arithmetic shifts: floor for positions left of or above the frame too. */
    const dn_i32 ix = pxf >> DN_MV_LOG2;
    const dn_i32 iy = pyf >> DN_MV_LOG2;
    const dn_i32 fx = pxf & (DN_MV_FRAC - 1);
    const dn_i32 fy = pyf & (DN_MV_FRAC - 1);
    const dn_i32 at = 2 * by * w + 2 * bx;
    dn_i32 h0;
    dn_i32 h1;
    dn_i32 h2;
    dn_i32 h3;
    if (fx == 0 && fy == 0) {
        const dn_i32 q = 2 * dn_clamp(iy, 0, bh - 1) * w + 2 * dn_clamp(ix, 0, bw - 1);
        h0 = accPrev[q];
        h1 = accPrev[q + 1];
        h2 = accPrev[q + w];
        h3 = accPrev[q + w + 1];
    } else {
        const int inside = ix >= 1 && iy >= 1 && ix + 2 < bw && iy + 2 < bh;
        h0 = dn_history_sample(accPrev, prm, ix, iy, fx, fy, 0, inside);
        h1 = dn_history_sample(accPrev, prm, ix, iy, fx, fy, 1, inside);
        h2 = dn_history_sample(accPrev, prm, ix, iy, fx, fy, w, inside);
        h3 = dn_history_sample(accPrev, prm, ix, iy, fx, fy, w + 1, inside);
    }
    accWarp[at] = (dn_u16)h0;
    accWarp[at + 1] = (dn_u16)h1;
    accWarp[at + w] = (dn_u16)h2;
    accWarp[at + w + 1] = (dn_u16)h3;
    lumWarp[by * bw + bx] = (dn_u16)(h0 + h1 + h2 + h3);
    colWarp[by * bw + bx] = dn_colour_change(in, fwd, prm, bx, by, h0, h1, h2, h3);
    const dn_i32 nx = dn_clamp((pxf + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bw - 1);
    const dn_i32 ny = dn_clamp((pyf + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bh - 1);
    ageWarp[by * bw + bx] = agePrev[ny * bw + nx];
}

/*
 * The history moved onto one motion block's run of a block row, blocks xs
 * to xe - 1 of row `by`, all under the vector of their motion block. Along
 * the run the cubic's phase is the same for every block, and the taps of
 * neighbouring samples of a sample row are neighbouring samples: inside the
 * frame the run is filtered as a run of samples, the same products summed
 * as dn_history_sample sums them. Whole vectors and the frame's edges take
 * the block-by-block form.
 */
DN_FN void dn_warp_run(const DN_G dn_u16* accPrev, const DN_G dn_u8* agePrev, const DN_G dn_i32* mv,
                       const DN_G dn_u16* in, const DN_G dn_u16* fwd, const DN_G dn_i32* prm,
                       DN_G dn_u16* accWarp, DN_G dn_u16* lumWarp, DN_G dn_u16* colWarp, DN_G dn_u8* ageWarp,
                       dn_i32 xs, dn_i32 xe, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 v = mv[(by >> DN_MB_LOG2) * prm[DN_P_MBW] + (xs >> DN_MB_LOG2)];
    const dn_i32 dx = DN_MV_X(v) >> DN_MV_LOG2;
    const dn_i32 dy = DN_MV_Y(v) >> DN_MV_LOG2;
    const dn_i32 fx = DN_MV_X(v) & (DN_MV_FRAC - 1);
    const dn_i32 fy = DN_MV_Y(v) & (DN_MV_FRAC - 1);
    const dn_i32 iy = by + dy;
    const int inside = xs + dx - 1 >= 0 && xe - 1 + dx + 2 < bw && iy - 1 >= 0 && iy + 2 < bh;
    if ((fx == 0 && fy == 0) || !inside) {
        for (dn_i32 x = xs; x < xe; ++x) {
            dn_warp_block(accPrev, agePrev, mv, in, fwd, prm, accWarp, lumWarp, colWarp, ageWarp, x, by);
        }
        return;
    }
    const dn_i32 top = prm[DN_P_VST_TOP];
    const DN_G dn_i32* wx = prm + DN_P_CUBIC + 4 * fx;
    const DN_G dn_i32* wy = prm + DN_P_CUBIC + 4 * fy;
    const dn_i32 run = 2 * (xe - xs);
    dn_i32 h[2][2 * DN_MB];
    for (dn_i32 pr = 0; pr < 2; ++pr) {
        dn_i32 sum[2 * DN_MB];
        for (dn_i32 k = 0; k < run; ++k) {
            sum[k] = 0;
        }
        for (dn_i32 j = 0; j < 4; ++j) {
            const DN_G dn_u16* src = accPrev + (2 * (iy + j - 1) + pr) * w + 2 * (xs + dx - 1);
            const dn_i32 wyj = wy[j];
            for (dn_i32 k = 0; k < run; ++k) {
                const dn_i32 r =
                    wx[0] * src[k] + wx[1] * src[k + 2] + wx[2] * src[k + 4] + wx[3] * src[k + 6];
                sum[k] += wyj * r;
            }
        }
        DN_G dn_u16* o = accWarp + (2 * by + pr) * w + 2 * xs;
        for (dn_i32 k = 0; k < run; ++k) {
            h[pr][k] = dn_clamp((sum[k] + (1 << 13)) >> 14, 0, top);
            o[k] = (dn_u16)h[pr][k];
        }
    }
    for (dn_i32 x = xs; x < xe; ++x) {
        const dn_i32 k = 2 * (x - xs);
        lumWarp[by * bw + x] = (dn_u16)(h[0][k] + h[0][k + 1] + h[1][k] + h[1][k + 1]);
        colWarp[by * bw + x] =
            dn_colour_change(in, fwd, prm, x, by, h[0][k], h[0][k + 1], h[1][k], h[1][k + 1]);
        const dn_i32 pxf = x * DN_MV_FRAC + DN_MV_X(v);
        const dn_i32 pyf = by * DN_MV_FRAC + DN_MV_Y(v);
        const dn_i32 nx = dn_clamp((pxf + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bw - 1);
        const dn_i32 ny = dn_clamp((pyf + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bh - 1);
        ageWarp[by * bw + x] = agePrev[ny * bw + nx];
    }
}

/*
 * Second half: the recursive average against the moved history, in place.
 * The moved history is trusted as far as the local difference against it is
 * explained by noise: the 3 x 3 block neighbourhood's summed difference and
 * summed absolute difference, each measured in its noise deviation, cut the
 * history's age down smoothly between two and four deviations. The current
 * frame then enters with weight 1 / (kept age + 1). Without history (restart)
 * the moved history is not read at all.
 */
DN_FN void dn_temporal_block(const DN_G dn_u16* in, const DN_G dn_u16* fwd, const DN_G dn_u16* lumCur,
                             const DN_G dn_u16* lumWarp, const DN_G dn_u16* colWarp, const DN_G dn_i32* prm,
                             DN_G dn_u16* acc, DN_G dn_u16* lumOut, DN_G dn_u8* age, dn_i32 bx, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 top = prm[DN_P_MAX_SAMPLE];
    const dn_i32 at = 2 * by * w + 2 * bx;
    const dn_i32 c0 = fwd[dn_clamp(in[at], 0, top)];
    const dn_i32 c1 = fwd[dn_clamp(in[at + 1], 0, top)];
    const dn_i32 c2 = fwd[dn_clamp(in[at + w], 0, top)];
    const dn_i32 c3 = fwd[dn_clamp(in[at + w + 1], 0, top)];
    dn_i32 p0 = c0;
    dn_i32 p1 = c1;
    dn_i32 p2 = c2;
    dn_i32 p3 = c3;
    dn_i32 ageNow = DN_AGE_ONE;
    if (prm[DN_P_RESTART] == 0) {
        dn_i32 sum = 0;
        dn_i32 sumAbs = 0;
        dn_i32 colour = 0;
        if (bx >= 1 && by >= 1 && bx + 1 < bw && by + 1 < bh) {
            for (dn_i32 j = -1; j <= 1; ++j) {
                const DN_G dn_u16* c = lumCur + (by + j) * bw + bx;
                const DN_G dn_u16* p = lumWarp + (by + j) * bw + bx;
                const DN_G dn_u16* q = colWarp + (by + j) * bw + bx;
                for (dn_i32 i = -1; i <= 1; ++i) {
                    const dn_i32 d = (dn_i32)c[i] - (dn_i32)p[i];
                    sum += d;
                    sumAbs += dn_abs(d);
                    colour += q[i];
                }
            }
        } else {
            for (dn_i32 j = -1; j <= 1; ++j) {
                const dn_i32 y = dn_clamp(by + j, 0, bh - 1);
                for (dn_i32 i = -1; i <= 1; ++i) {
                    const dn_i32 x = dn_clamp(bx + i, 0, bw - 1);
                    const dn_i32 d = (dn_i32)lumCur[y * bw + x] - (dn_i32)lumWarp[y * bw + x];
                    sum += d;
                    sumAbs += dn_abs(d);
                    colour += colWarp[y * bw + x];
                }
            }
        }
        const dn_i32 agePrevBlock = age[by * bw + bx];
        const dn_i32 keep = dn_motion_keep(sum, sumAbs, colour, agePrevBlock, prm);
        ageNow = ((agePrevBlock * keep * keep) >> 16) + DN_AGE_ONE;
        ageNow = ageNow < prm[DN_P_AGE_LIMIT] ? ageNow : prm[DN_P_AGE_LIMIT];
        const dn_i32 alpha = prm[DN_P_ALPHA + ageNow];
        p0 = dn_blend(c0, acc[at], alpha);
        p1 = dn_blend(c1, acc[at + 1], alpha);
        p2 = dn_blend(c2, acc[at + w], alpha);
        p3 = dn_blend(c3, acc[at + w + 1], alpha);
    }
    acc[at] = (dn_u16)p0;
    acc[at + 1] = (dn_u16)p1;
    acc[at + w] = (dn_u16)p2;
    acc[at + w + 1] = (dn_u16)p3;
    lumOut[by * bw + bx] = (dn_u16)(p0 + p1 + p2 + p3);
    age[by * bw + bx] = (dn_u8)ageNow;
}

/*
 * Spatial stage of one block: a joint bilateral over the 5 x 5 blocks
 * around it. The range weight compares block lumas (four samples each, so
 * edges stand out of the noise twice as well as in one phase) and falls
 * linearly to 0 at h times the luma noise the temporal stage left at this
 * block's age; each phase is averaged only with the same phase. The result
 * goes through the inverse table into the output, clamped to the samples.
 */
DN_FN void dn_spatial_block(const DN_G dn_u16* acc, const DN_G dn_u16* lum, const DN_G dn_u8* age,
                            const DN_G dn_u16* inv, const DN_G dn_u32* recip, const DN_G dn_i32* prm,
                            DN_G dn_u16* out, dn_i32 bx, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 a = age[by * bw + bx];
    const dn_i32 rinv = prm[DN_P_RINV + a];
    const dn_i32 rlim = prm[DN_P_RLIM + a];
    const dn_i32 plo = prm[DN_P_PLO + a];
    const dn_i32 pinv = prm[DN_P_PINV + a];
    const dn_i32 plim = prm[DN_P_PLIM + a];
    const dn_i32 l0 = lum[by * bw + bx];
    const dn_i32 at0 = 2 * by * w + 2 * bx;
    const dn_i32 c0 = acc[at0];
    const dn_i32 c1 = acc[at0 + 1];
    const dn_i32 c2 = acc[at0 + w];
    const dn_i32 c3 = acc[at0 + w + 1];
    dn_u32 sw = 0;
    dn_u32 s0 = 0;
    dn_u32 s1 = 0;
    dn_u32 s2 = 0;
    dn_u32 s3 = 0;
    /* Inside the frame by the radius (nearly every block) no tap needs clamping. */
    const int inside = bx >= DN_SPATIAL_RADIUS && by >= DN_SPATIAL_RADIUS && bx + DN_SPATIAL_RADIUS < bw &&
                       by + DN_SPATIAL_RADIUS < bh;
    for (dn_i32 j = -DN_SPATIAL_RADIUS; j <= DN_SPATIAL_RADIUS; ++j) {
        const dn_i32 y = inside ? by + j : dn_clamp(by + j, 0, bh - 1);
        for (dn_i32 i = -DN_SPATIAL_RADIUS; i <= DN_SPATIAL_RADIUS; ++i) {
            const dn_i32 x = inside ? bx + i : dn_clamp(bx + i, 0, bw - 1);
            const dn_i32 tap =
                (j + DN_SPATIAL_RADIUS) * (2 * DN_SPATIAL_RADIUS + 1) + (i + DN_SPATIAL_RADIUS);
            const dn_i32 q = 2 * y * w + 2 * x;
            const dn_i32 q0 = acc[q];
            const dn_i32 q1 = acc[q + 1];
            const dn_i32 q2 = acc[q + w];
            const dn_i32 q3 = acc[q + w + 1];
            const dn_i32 wl = dn_range_weight(dn_abs((dn_i32)lum[y * bw + x] - l0), rinv, rlim);
            const dn_i32 pd = dn_abs(q0 - c0) + dn_abs(q1 - c1) + dn_abs(q2 - c2) + dn_abs(q3 - c3);
            const dn_u32 wt = (dn_u32)(dn_phase_weight(wl, pd, plo, pinv, plim) * prm[DN_P_WS + tap]);
            sw += wt;
            s0 += wt * (dn_u32)q0;
            s1 += wt * (dn_u32)q1;
            s2 += wt * (dn_u32)q2;
            s3 += wt * (dn_u32)q3;
        }
    }
    /* The centre tap always has full weight, so 0 < sw <= DN_WEIGHT_SUM_MAX. */
    const dn_i32 otop = prm[DN_P_OUT_TOP];
    const dn_i32 at = 2 * by * w + 2 * bx;
    const dn_u32 r = recip[sw];
    out[at] = dn_spatial_out(s0, sw, r, inv, otop);
    out[at + 1] = dn_spatial_out(s1, sw, r, inv, otop);
    out[at + w] = dn_spatial_out(s2, sw, r, inv, otop);
    out[at + w + 1] = dn_spatial_out(s3, sw, r, inv, otop);
}

/*
 * The spatial pyramid before the spatial stage. A block's 5 x 5 neighbours
 * reach too little of the low-frequency noise a young history keeps, so a
 * coarse level of one block per 2 x 2 blocks (the same four phases, each the
 * sum of its four samples, in quarter VST units) is filtered with the same
 * joint bilateral over 5 x 5 coarse blocks (10 x 10 blocks), and the change
 * it made is put back on the history: h' = h + up(C' - C), bilinear, each of
 * the four coarse blocks around a block counting only as far as the block
 * itself passes the fine level's range tests against it, so that the
 * correction does not carry across an edge. The spatial stage then filters
 * h'. Quarter units: the sum of four samples is exact and four of the largest
 * VST value fit 16 bits.
 */

/* The age a coarse block's noise is that of: a mean of four blocks of age a
 * has half the deviation of one, as history four times as old has. The
 * youngest of the four (the noisiest) counts; the per-age tables end at 31
 * frames, which only lowers the thresholds of a history already old. */
DN_FN dn_i32 dn_pyr_age(const DN_G dn_u8* age, const DN_G dn_i32* prm, dn_i32 cx, dn_i32 cy) {
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 x0 = 2 * cx;
    const dn_i32 y0 = 2 * cy;
    const dn_i32 x1 = x0 + 1 < bw ? x0 + 1 : x0;
    const dn_i32 y1 = y0 + 1 < bh ? y0 + 1 : y0;
    dn_i32 a = age[y0 * bw + x0];
    a = age[y0 * bw + x1] < a ? age[y0 * bw + x1] : a;
    a = age[y1 * bw + x0] < a ? age[y1 * bw + x0] : a;
    a = age[y1 * bw + x1] < a ? age[y1 * bw + x1] : a;
    return 4 * a < DN_AGE_TABLE - 1 ? 4 * a : DN_AGE_TABLE - 1;
}

/* The spatial stage's two range tests for differences given in quarter VST
 * units, from the figures of one table age (limits and floor four times,
 * slopes a quarter: >> 14 instead of >> 12). */
DN_FN dn_i32 dn_pyr_weight_of(dn_i32 dl, dn_i32 pd, dn_i32 rl, dn_i32 rinv, dn_i32 lo, dn_i32 pl,
                              dn_i32 pinv) {
    const dn_i32 wl = 256 - (((dl < rl ? dl : rl) * rinv) >> 14);
    const dn_i32 e = pd > lo ? pd - lo : 0;
    const dn_i32 wp = 256 - (((e < pl ? e : pl) * pinv) >> 14);
    const dn_i32 w = wp < wl ? wp : wl;
    return w > 0 ? w : 0;
}

/* The same at table age a. */
DN_FN dn_i32 dn_pyr_weight(dn_i32 dl, dn_i32 pd, const DN_G dn_i32* prm, dn_i32 a) {
    return dn_pyr_weight_of(dl, pd, 4 * prm[DN_P_RLIM + a], prm[DN_P_RINV + a], 4 * prm[DN_P_PLO + a],
                            4 * prm[DN_P_PLIM + a], prm[DN_P_PINV + a]);
}

/* One coarse block (cx, cy): each phase the sum of its 2 x 2 blocks'
 * samples (the frame's last block repeated past an odd edge). The coarse
 * plane has the mosaic's layout at 2 PBW samples a row. */
DN_FN void dn_pyr_down_block(const DN_G dn_u16* acc, const DN_G dn_i32* prm, DN_G dn_u16* pyr, dn_i32 cx,
                             dn_i32 cy) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 pw = 2 * prm[DN_P_PBW];
    const dn_i32 x0 = 2 * cx;
    const dn_i32 y0 = 2 * cy;
    const dn_i32 x1 = x0 + 1 < bw ? x0 + 1 : x0;
    const dn_i32 y1 = y0 + 1 < bh ? y0 + 1 : y0;
    const dn_i32 q00 = 2 * y0 * w + 2 * x0;
    const dn_i32 q01 = 2 * y0 * w + 2 * x1;
    const dn_i32 q10 = 2 * y1 * w + 2 * x0;
    const dn_i32 q11 = 2 * y1 * w + 2 * x1;
    const dn_i32 at = 2 * cy * pw + 2 * cx;
    const dn_i32 ph[4] = {0, 1, w, w + 1};
    const dn_i32 po[4] = {0, 1, pw, pw + 1};
    for (dn_i32 p = 0; p < 4; ++p) {
        pyr[at + po[p]] =
            (dn_u16)((dn_u32)acc[q00 + ph[p]] + acc[q01 + ph[p]] + acc[q10 + ph[p]] + acc[q11 + ph[p]]);
    }
}

/* The joint bilateral of dn_spatial_block on the coarse level: 5 x 5 coarse
 * blocks, the same kernel, the luma (the sum of the four phases) and phase
 * tests at the coarse block's noise, the result in quarter units again
 * (rounded, by an exact division: it is added back to the history). The
 * sums stay in 32 bits: 256 x 8 x 25 x 4 x 16383 < 2^32. */
DN_FN void dn_pyr_coarse_block(const DN_G dn_u16* pyr, const DN_G dn_u8* age, const DN_G dn_i32* prm,
                               DN_G dn_u16* pyrOut, dn_i32 cx, dn_i32 cy) {
    const dn_i32 cw = prm[DN_P_PBW];
    const dn_i32 ch = prm[DN_P_PBH];
    const dn_i32 pw = 2 * cw;
    const dn_i32 a = dn_pyr_age(age, prm, cx, cy);
    const dn_i32 at0 = 2 * cy * pw + 2 * cx;
    const dn_i32 c0 = pyr[at0];
    const dn_i32 c1 = pyr[at0 + 1];
    const dn_i32 c2 = pyr[at0 + pw];
    const dn_i32 c3 = pyr[at0 + pw + 1];
    const dn_i32 l0 = c0 + c1 + c2 + c3;
    dn_u32 sw = 0;
    dn_u32 s0 = 0;
    dn_u32 s1 = 0;
    dn_u32 s2 = 0;
    dn_u32 s3 = 0;
    for (dn_i32 j = -DN_SPATIAL_RADIUS; j <= DN_SPATIAL_RADIUS; ++j) {
        const dn_i32 y = dn_clamp(cy + j, 0, ch - 1);
        for (dn_i32 i = -DN_SPATIAL_RADIUS; i <= DN_SPATIAL_RADIUS; ++i) {
            const dn_i32 x = dn_clamp(cx + i, 0, cw - 1);
            const dn_i32 tap =
                (j + DN_SPATIAL_RADIUS) * (2 * DN_SPATIAL_RADIUS + 1) + (i + DN_SPATIAL_RADIUS);
            const dn_i32 q = 2 * y * pw + 2 * x;
            const dn_i32 q0 = pyr[q];
            const dn_i32 q1 = pyr[q + 1];
            const dn_i32 q2 = pyr[q + pw];
            const dn_i32 q3 = pyr[q + pw + 1];
            const dn_i32 dl = dn_abs(q0 + q1 + q2 + q3 - l0);
            const dn_i32 pd = dn_abs(q0 - c0) + dn_abs(q1 - c1) + dn_abs(q2 - c2) + dn_abs(q3 - c3);
            const dn_u32 wt = (dn_u32)(dn_pyr_weight(dl, pd, prm, a) * prm[DN_P_WS + tap]);
            sw += wt;
            s0 += wt * (dn_u32)q0;
            s1 += wt * (dn_u32)q1;
            s2 += wt * (dn_u32)q2;
            s3 += wt * (dn_u32)q3;
        }
    }
    /* The centre tap has full weight: sw > 0. */
    pyrOut[at0] = (dn_u16)((s0 + (sw >> 1)) / sw);
    pyrOut[at0 + 1] = (dn_u16)((s1 + (sw >> 1)) / sw);
    pyrOut[at0 + pw] = (dn_u16)((s2 + (sw >> 1)) / sw);
    pyrOut[at0 + pw + 1] = (dn_u16)((s3 + (sw >> 1)) / sw);
}

/* The bilinear weights of the four coarse blocks around a block, in
 * sixteenths: a block lies a quarter of a coarse block from the centre of
 * the coarse block it belongs to, towards one neighbour on each axis. */
#define DN_PYR_NEAR 3
#define DN_PYR_FAR 1

/* One block of h' = h + up(C' - C) into `accOut` (a buffer the frame reads
 * nothing else from). Each coarse tap's bilinear weight is multiplied by the
 * fine level's range weight at the block's own age between the block (its
 * luma and samples four times, quarter units) and the coarse block, and the
 * sum is taken over the full weight: a tap the block does not pass (across
 * an edge, or the coarse block of a thin line that is not like it) adds
 * nothing, and where none passes the block keeps h. Shared out among the
 * taps that pass instead, a line's own coarse block's change (pulled towards
 * the background) would fall on the line in full. A fine block differs from
 * a coarse mean by noise no larger than two fine blocks differ by, so the
 * fine thresholds hold. */
DN_FN void dn_pyr_up_block(const DN_G dn_u16* acc, const DN_G dn_u16* lum, const DN_G dn_u8* age,
                           const DN_G dn_u16* pyr, const DN_G dn_u16* pyrOut, const DN_G dn_i32* prm,
                           DN_G dn_u16* accOut, dn_i32 bx, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 cw = prm[DN_P_PBW];
    const dn_i32 ch = prm[DN_P_PBH];
    const dn_i32 pw = 2 * cw;
    const dn_i32 a = age[by * bw + bx];
    const dn_i32 nx = bx >> 1;
    const dn_i32 ny = by >> 1;
    const dn_i32 fx = dn_clamp((bx & 1) != 0 ? nx + 1 : nx - 1, 0, cw - 1);
    const dn_i32 fy = dn_clamp((by & 1) != 0 ? ny + 1 : ny - 1, 0, ch - 1);
    const dn_i32 at = 2 * by * w + 2 * bx;
    const dn_i32 h0 = acc[at];
    const dn_i32 h1 = acc[at + 1];
    const dn_i32 h2 = acc[at + w];
    const dn_i32 h3 = acc[at + w + 1];
    const dn_i32 l4 = 4 * (dn_i32)lum[by * bw + bx];
    dn_i32 n0 = 0;
    dn_i32 n1 = 0;
    dn_i32 n2 = 0;
    dn_i32 n3 = 0;
    for (dn_i32 k = 0; k < 4; ++k) {
        const dn_i32 cx = (k & 1) != 0 ? fx : nx;
        const dn_i32 cy = (k & 2) != 0 ? fy : ny;
        const dn_i32 wb =
            ((k & 1) != 0 ? DN_PYR_FAR : DN_PYR_NEAR) * ((k & 2) != 0 ? DN_PYR_FAR : DN_PYR_NEAR);
        const dn_i32 q = 2 * cy * pw + 2 * cx;
        const dn_i32 q0 = pyr[q];
        const dn_i32 q1 = pyr[q + 1];
        const dn_i32 q2 = pyr[q + pw];
        const dn_i32 q3 = pyr[q + pw + 1];
        const dn_i32 dl = dn_abs(q0 + q1 + q2 + q3 - l4);
        const dn_i32 pd =
            dn_abs(q0 - 4 * h0) + dn_abs(q1 - 4 * h1) + dn_abs(q2 - 4 * h2) + dn_abs(q3 - 4 * h3);
        const dn_i32 g = dn_pyr_weight(dl, pd, prm, a) * wb;
        n0 += g * ((dn_i32)pyrOut[q] - q0);
        n1 += g * ((dn_i32)pyrOut[q + 1] - q1);
        n2 += g * ((dn_i32)pyrOut[q + pw] - q2);
        n3 += g * ((dn_i32)pyrOut[q + pw + 1] - q3);
    }
    /* Over the full weight 16 x 256 and from quarter units: >> 14, rounded.
     * A tap the block does not pass adds nothing rather than giving its
     * share to the others. */
    const dn_i32 d0 = (n0 + (1 << 13)) >> 14;
    const dn_i32 d1 = (n1 + (1 << 13)) >> 14;
    const dn_i32 d2 = (n2 + (1 << 13)) >> 14;
    const dn_i32 d3 = (n3 + (1 << 13)) >> 14;
    const dn_i32 top = prm[DN_P_VST_TOP];
    accOut[at] = (dn_u16)dn_clamp(h0 + d0, 0, top);
    accOut[at + 1] = (dn_u16)dn_clamp(h1 + d1, 0, top);
    accOut[at + w] = (dn_u16)dn_clamp(h2 + d2, 0, top);
    accOut[at + w + 1] = (dn_u16)dn_clamp(h3 + d3, 0, top);
}

/*
 * The transform-domain stage after the bilateral. The bilateral tells edges
 * from noise by a range test, which keeps the noise in texture or blurs it;
 * an empirical Wiener filter of the history in an 8 x 8 DCT, with the
 * bilateral's result as the pilot (its estimate of the clean coefficients),
 * keeps each frequency as far as the pilot stands above the noise. Per
 * channel of the 2 x 2 Hadamard transform of the four phases (the block's
 * sum and three colour differences, each a +-1 sum of four samples of the
 * same noise), on tiles of 8 x 8 blocks every 4 blocks each way (the first a
 * step before the frame's first block, so that every block lies in 2 x 2
 * tiles), the tiles' results summed under a sin^2 window whose overlapping
 * halves add up to one.
 *
 * A tile's blocks differ in age: its coefficients of noise have the mean of
 * its blocks' variances. The filter takes off each coefficient but the
 * tile's mean (1 - gain) of it: the stage moves no mean.
 *
 * The integer DCT is the 8-point matrix below (rows of squared norm about
 * 2^15), forward as rows then columns with shifts of 4 and 11, inverse as
 * columns then rows with shifts of 8 and 7: channels of at most 2^16 in
 * magnitude keep every sum below 2^31, and the coefficients come out in the
 * orthonormal transform's units.
 */
#define DN_WIENER_N 8
#define DN_WIENER_STEP 4
#define DN_WIENER_TILE (DN_WIENER_N * DN_WIENER_N)
/* The window, Q6: w[i] + w[i + 4] = 64. */
#define DN_WIENER_WINDOW(i) \
    ((i) == 0 || (i) == 7 ? 2 : (i) == 1 || (i) == 6 ? 20 : (i) == 2 || (i) == 5 ? 44 : 62)
/* A tile's result of a channel is clamped to this before windowing: four
 * windowed channels then sum within 2^31. */
#define DN_WIENER_CLAMP 65535

/* Channel c (0 the sum; 1, 2, 3 the colour differences across, down and
 * diagonal) of four phases: the signs of row c of the 4 x 4 Hadamard matrix,
 * which is its own inverse up to 4. */
DN_FN dn_i32 dn_wiener_channel(dn_i32 p0, dn_i32 p1, dn_i32 p2, dn_i32 p3, dn_i32 c) {
    const dn_i32 s1 = (c & 1) != 0 ? -1 : 1;
    const dn_i32 s2 = (c & 2) != 0 ? -1 : 1;
    return p0 + s1 * p1 + s2 * p2 + s1 * s2 * p3;
}

DN_FN dn_i32 dn_round_shift(dn_i32 v, dn_i32 s) {
    return (v + (1 << (s - 1))) >> s;
}

/* The 8-point forward DCT of v[0], v[stride], ... in place, by the even and
 * odd halves of the matrix's rows, rounded down by `shift` bits. */
DN_FN void dn_dct8(dn_i32* v, dn_i32 stride, dn_i32 shift) {
    const dn_i32 x0 = v[0];
    const dn_i32 x1 = v[stride];
    const dn_i32 x2 = v[2 * stride];
    const dn_i32 x3 = v[3 * stride];
    const dn_i32 x4 = v[4 * stride];
    const dn_i32 x5 = v[5 * stride];
    const dn_i32 x6 = v[6 * stride];
    const dn_i32 x7 = v[7 * stride];
    const dn_i32 e0 = x0 + x7;
    const dn_i32 e1 = x1 + x6;
    const dn_i32 e2 = x2 + x5;
    const dn_i32 e3 = x3 + x4;
    const dn_i32 o0 = x0 - x7;
    const dn_i32 o1 = x1 - x6;
    const dn_i32 o2 = x2 - x5;
    const dn_i32 o3 = x3 - x4;
    const dn_i32 ee0 = e0 + e3;
    const dn_i32 ee1 = e1 + e2;
    const dn_i32 eo0 = e0 - e3;
    const dn_i32 eo1 = e1 - e2;
    v[0] = dn_round_shift(64 * ee0 + 64 * ee1, shift);
    v[4 * stride] = dn_round_shift(64 * ee0 - 64 * ee1, shift);
    v[2 * stride] = dn_round_shift(83 * eo0 + 36 * eo1, shift);
    v[6 * stride] = dn_round_shift(36 * eo0 - 83 * eo1, shift);
    v[stride] = dn_round_shift(89 * o0 + 75 * o1 + 50 * o2 + 18 * o3, shift);
    v[3 * stride] = dn_round_shift(75 * o0 - 18 * o1 - 89 * o2 - 50 * o3, shift);
    v[5 * stride] = dn_round_shift(50 * o0 - 89 * o1 + 18 * o2 + 75 * o3, shift);
    v[7 * stride] = dn_round_shift(18 * o0 - 50 * o1 + 75 * o2 - 89 * o3, shift);
}

/* Its inverse: the transposed matrix, the same halves. */
DN_FN void dn_idct8(dn_i32* v, dn_i32 stride, dn_i32 shift) {
    const dn_i32 f0 = v[0];
    const dn_i32 f1 = v[stride];
    const dn_i32 f2 = v[2 * stride];
    const dn_i32 f3 = v[3 * stride];
    const dn_i32 f4 = v[4 * stride];
    const dn_i32 f5 = v[5 * stride];
    const dn_i32 f6 = v[6 * stride];
    const dn_i32 f7 = v[7 * stride];
    const dn_i32 ee0 = 64 * f0 + 64 * f4;
    const dn_i32 ee1 = 64 * f0 - 64 * f4;
    const dn_i32 eo0 = 83 * f2 + 36 * f6;
    const dn_i32 eo1 = 36 * f2 - 83 * f6;
    const dn_i32 e0 = ee0 + eo0;
    const dn_i32 e3 = ee0 - eo0;
    const dn_i32 e1 = ee1 + eo1;
    const dn_i32 e2 = ee1 - eo1;
    const dn_i32 o0 = 89 * f1 + 75 * f3 + 50 * f5 + 18 * f7;
    const dn_i32 o1 = 75 * f1 - 18 * f3 - 89 * f5 - 50 * f7;
    const dn_i32 o2 = 50 * f1 - 89 * f3 + 18 * f5 + 75 * f7;
    const dn_i32 o3 = 18 * f1 - 50 * f3 + 75 * f5 - 89 * f7;
    v[0] = dn_round_shift(e0 + o0, shift);
    v[7 * stride] = dn_round_shift(e0 - o0, shift);
    v[stride] = dn_round_shift(e1 + o1, shift);
    v[6 * stride] = dn_round_shift(e1 - o1, shift);
    v[2 * stride] = dn_round_shift(e2 + o2, shift);
    v[5 * stride] = dn_round_shift(e2 - o2, shift);
    v[3 * stride] = dn_round_shift(e3 + o3, shift);
    v[4 * stride] = dn_round_shift(e3 - o3, shift);
}

DN_FN void dn_dct8x8(dn_i32* t) {
    for (dn_i32 j = 0; j < DN_WIENER_N; ++j) {
        dn_dct8(t + j * DN_WIENER_N, 1, 4);
    }
    for (dn_i32 i = 0; i < DN_WIENER_N; ++i) {
        dn_dct8(t + i, DN_WIENER_N, 11);
    }
}

DN_FN void dn_idct8x8(dn_i32* t) {
    for (dn_i32 i = 0; i < DN_WIENER_N; ++i) {
        dn_idct8(t + i, DN_WIENER_N, 8);
    }
    for (dn_i32 j = 0; j < DN_WIENER_N; ++j) {
        dn_idct8(t + j * DN_WIENER_N, 1, 7);
    }
}

/* The first block of tile t on an axis: tile 0 starts a step before the frame. */
DN_FN dn_i32 dn_wiener_origin(dn_i32 t) {
    return t * DN_WIENER_STEP - DN_WIENER_STEP;
}

/* The noise of tile (tx, ty): the mean of its blocks' variances under the
 * window (the blocks past the frame's edge being the edge's, as the tile
 * reads them), as the index of the deviation tables. A block's result comes
 * mostly from the tiles whose middle it lies in: a young block among old
 * ones (a restart where an object was) is filtered at nearly its own noise
 * by those. */
DN_FN dn_i32 dn_wiener_level(const DN_G dn_u8* age, const DN_G dn_i32* prm, dn_i32 tx, dn_i32 ty) {
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 x0 = dn_wiener_origin(tx);
    const dn_i32 y0 = dn_wiener_origin(ty);
    dn_i32 sum = 0;
    for (dn_i32 j = 0; j < DN_WIENER_N; ++j) {
        const DN_G dn_u8* row = age + dn_clamp(y0 + j, 0, bh - 1) * bw;
        dn_i32 across = 0;
        for (dn_i32 i = 0; i < DN_WIENER_N; ++i) {
            across += DN_WIENER_WINDOW(i) * prm[DN_P_WVAR + row[dn_clamp(x0 + i, 0, bw - 1)]];
        }
        sum += DN_WIENER_WINDOW(j) * across;
    }
    /* The window sums to 256 on each axis. */
    return sum >> 16;
}

/* Channel c of tile (tx, ty) through the Wiener filter: t[8 j + i] is its
 * result at block (origin + i, origin + j) times the window (Q12), blocks
 * past the frame's edge being the edge's. `h` is the history (VST units),
 * `pilot` the bilateral's result (quarter units), `level` what
 * dn_wiener_level gave. */
DN_FN void dn_wiener_tile(const DN_G dn_u16* h, const DN_G dn_u16* pilot, const DN_G dn_i32* prm, dn_i32 tx,
                          dn_i32 ty, dn_i32 c, dn_i32 level, dn_i32* t) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    const dn_i32 x0 = dn_wiener_origin(tx);
    const dn_i32 y0 = dn_wiener_origin(ty);
    dn_i32 x[DN_WIENER_TILE];
    dn_i32 p[DN_WIENER_TILE];
    for (dn_i32 j = 0; j < DN_WIENER_N; ++j) {
        const dn_i32 y = dn_clamp(y0 + j, 0, bh - 1);
        for (dn_i32 i = 0; i < DN_WIENER_N; ++i) {
            const dn_i32 at = 2 * y * w + 2 * dn_clamp(x0 + i, 0, bw - 1);
            const dn_i32 k = j * DN_WIENER_N + i;
            x[k] = dn_wiener_channel(h[at], h[at + 1], h[at + w], h[at + w + 1], c);
            t[k] = x[k];
            /* The pilot in VST units, rounded: it only weighs the coefficients. */
            p[k] = dn_round_shift(
                dn_wiener_channel(pilot[at], pilot[at + 1], pilot[at + w], pilot[at + w + 1], c),
                DN_OUT_FRAC_BITS);
        }
    }
    dn_dct8x8(t);
    dn_dct8x8(p);
    const dn_i32 inv = prm[DN_P_WINV + level];
    const dn_i32 lim = prm[DN_P_WLIM + level];
    t[0] = 0;
    for (dn_i32 k = 1; k < DN_WIENER_TILE; ++k) {
        const dn_i32 m = dn_abs(p[k]);
        const dn_i32 s = ((m < lim ? m : lim) * inv) >> 20;
        t[k] = (t[k] * prm[DN_P_WGAIN + (s < DN_WIENER_GAIN_STEPS ? s : DN_WIENER_GAIN_STEPS)] + 128) >> 8;
    }
    dn_idct8x8(t);
    for (dn_i32 j = 0; j < DN_WIENER_N; ++j) {
        for (dn_i32 i = 0; i < DN_WIENER_N; ++i) {
            const dn_i32 k = j * DN_WIENER_N + i;
            const dn_i32 v = dn_clamp(x[k] - t[k], -DN_WIENER_CLAMP, DN_WIENER_CLAMP);
            t[k] = v * DN_WIENER_WINDOW(i) * DN_WIENER_WINDOW(j);
        }
    }
}

/* One block's four phases from its four channels' windowed sums (each the
 * channel times 2^12), each the mean of that and the pilot's, through the
 * inverse table into `out`. The two are estimates of the same clean values
 * whose errors are of like size and differ in kind (the filter keeps the
 * noise of the coefficients it keeps, the bilateral that of texture its
 * range test cannot tell from noise): their mean errs less than either. */
DN_FN void dn_wiener_out(const dn_i32* sums, const DN_G dn_u16* pilot, const DN_G dn_u16* inv,
                         const DN_G dn_i32* prm, DN_G dn_u16* out, dn_i32 bx, dn_i32 by) {
    const dn_i32 w = prm[DN_P_WIDTH];
    const dn_i32 otop = prm[DN_P_OUT_TOP];
    const dn_i32 at = 2 * by * w + 2 * bx;
    /* Channels times 2^12 summed with the Hadamard signs give four times the
     * phase times 2^12: quarter units, >> 12; with the pilot's, one more. */
    const dn_i32 q0 =
        dn_round_shift(dn_wiener_channel(sums[0], sums[1], sums[2], sums[3], 0) + (pilot[at] << 12), 13);
    const dn_i32 q1 =
        dn_round_shift(dn_wiener_channel(sums[0], sums[1], sums[2], sums[3], 1) + (pilot[at + 1] << 12), 13);
    const dn_i32 q2 =
        dn_round_shift(dn_wiener_channel(sums[0], sums[1], sums[2], sums[3], 2) + (pilot[at + w] << 12), 13);
    const dn_i32 q3 = dn_round_shift(
        dn_wiener_channel(sums[0], sums[1], sums[2], sums[3], 3) + (pilot[at + w + 1] << 12), 13);
    out[at] = inv[dn_clamp(q0, 0, otop)];
    out[at + 1] = inv[dn_clamp(q1, 0, otop)];
    out[at + w] = inv[dn_clamp(q2, 0, otop)];
    out[at + w + 1] = inv[dn_clamp(q3, 0, otop)];
}

/* The stage for the 4 x 4 blocks of cell (cx, cy) (blocks 4 cx .., 4 cy ..):
 * the four tiles that cover them, each in full, their quarters of the cell
 * summed. The pool path takes each tile once for the cells it covers
 * instead; the sums are the same integers in another order. */
DN_FN void dn_wiener_cell(const DN_G dn_u16* h, const DN_G dn_u16* pilot, const DN_G dn_u8* age,
                          const DN_G dn_u16* inv, const DN_G dn_i32* prm, DN_G dn_u16* out, dn_i32 cx,
                          dn_i32 cy) {
    dn_i32 sums[DN_WIENER_STEP * DN_WIENER_STEP * 4];
    dn_i32 t[DN_WIENER_TILE];
    for (dn_i32 k = 0; k < DN_WIENER_STEP * DN_WIENER_STEP * 4; ++k) {
        sums[k] = 0;
    }
    for (dn_i32 q = 0; q < 4; ++q) {
        /* The cell is the lower right quarter of tile (cx, cy), the upper left of (cx + 1, cy + 1). */
        const dn_i32 ox = (q & 1) != 0 ? 0 : DN_WIENER_STEP;
        const dn_i32 oy = (q >> 1) != 0 ? 0 : DN_WIENER_STEP;
        const dn_i32 level = dn_wiener_level(age, prm, cx + (q & 1), cy + (q >> 1));
        for (dn_i32 c = 0; c < 4; ++c) {
            dn_wiener_tile(h, pilot, prm, cx + (q & 1), cy + (q >> 1), c, level, t);
            for (dn_i32 j = 0; j < DN_WIENER_STEP; ++j) {
                for (dn_i32 i = 0; i < DN_WIENER_STEP; ++i) {
                    sums[(j * DN_WIENER_STEP + i) * 4 + c] += t[(oy + j) * DN_WIENER_N + ox + i];
                }
            }
        }
    }
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    for (dn_i32 j = 0; j < DN_WIENER_STEP; ++j) {
        for (dn_i32 i = 0; i < DN_WIENER_STEP; ++i) {
            const dn_i32 bx = cx * DN_WIENER_STEP + i;
            const dn_i32 by = cy * DN_WIENER_STEP + j;
            if (bx < bw && by < bh) {
                dn_wiener_out(sums + (j * DN_WIENER_STEP + i) * 4, pilot, inv, prm, out, bx, by);
            }
        }
    }
}

/* Cells (cx, cy0) .. (cx, cy0 + DN_WIENER_RUN - 1) of a cell column (those
 * within the frame's cells), each of the tiles that cover them once: tile
 * row ty's two tiles finish cell ty - 1 with their upper halves and begin
 * cell ty with their lower ones, so the run takes 2 (n + 1) tiles for its n
 * cells where dn_wiener_cell takes 4 n. The sums are its integers in
 * another order. */
#define DN_WIENER_RUN 8
DN_FN void dn_wiener_column(const DN_G dn_u16* h, const DN_G dn_u16* pilot, const DN_G dn_u8* age,
                            const DN_G dn_u16* inv, const DN_G dn_i32* prm, DN_G dn_u16* out, dn_i32 cx,
                            dn_i32 cy0) {
    const dn_i32 cells = prm[DN_P_WTY] - 1;
    const dn_i32 cy1 = cy0 + DN_WIENER_RUN < cells ? cy0 + DN_WIENER_RUN : cells;
    const dn_i32 bw = prm[DN_P_BW];
    const dn_i32 bh = prm[DN_P_BH];
    /* The sums of the cell above tile row ty (finished by it) and below it. */
    dn_i32 above[DN_WIENER_STEP * DN_WIENER_STEP * 4];
    dn_i32 below[DN_WIENER_STEP * DN_WIENER_STEP * 4];
    dn_i32 t[DN_WIENER_TILE];
    for (dn_i32 k = 0; k < DN_WIENER_STEP * DN_WIENER_STEP * 4; ++k) {
        below[k] = 0;
    }
    for (dn_i32 ty = cy0; ty <= cy1; ++ty) {
        for (dn_i32 k = 0; k < DN_WIENER_STEP * DN_WIENER_STEP * 4; ++k) {
            above[k] = below[k];
            below[k] = 0;
        }
        for (dn_i32 q = 0; q < 2; ++q) {
            /* The cell is the right half of tile cx, the left half of cx + 1. */
            const dn_i32 ox = q != 0 ? 0 : DN_WIENER_STEP;
            const dn_i32 level = dn_wiener_level(age, prm, cx + q, ty);
            for (dn_i32 c = 0; c < 4; ++c) {
                dn_wiener_tile(h, pilot, prm, cx + q, ty, c, level, t);
                for (dn_i32 j = 0; j < DN_WIENER_STEP; ++j) {
                    for (dn_i32 i = 0; i < DN_WIENER_STEP; ++i) {
                        const dn_i32 k = (j * DN_WIENER_STEP + i) * 4 + c;
                        above[k] += t[j * DN_WIENER_N + ox + i];
                        below[k] += t[(DN_WIENER_STEP + j) * DN_WIENER_N + ox + i];
                    }
                }
            }
        }
        if (ty == cy0) {
            continue;
        }
        for (dn_i32 j = 0; j < DN_WIENER_STEP; ++j) {
            for (dn_i32 i = 0; i < DN_WIENER_STEP; ++i) {
                const dn_i32 bx = cx * DN_WIENER_STEP + i;
                const dn_i32 by = (ty - 1) * DN_WIENER_STEP + j;
                if (bx < bw && by < bh) {
                    dn_wiener_out(above + (j * DN_WIENER_STEP + i) * 4, pilot, inv, prm, out, bx, by);
                }
            }
        }
    }
}

#endif /* PELORIX_REFERENCE_DENOISE_FIXED_H */
