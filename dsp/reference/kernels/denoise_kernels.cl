/*
 * The reference denoiser's stages as kernels, one work item per block (or
 * per motion block). The build puts denoise_fixed.h in front of this file,
 * so the kernels run the very functions the pool path runs.
 */

__kernel void dn_input_luma_k(__global const ushort* in, __global const ushort* fwd, __global const int* prm,
                              __global ushort* lumCur) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        lumCur[by * prm[DN_P_BW] + bx] = dn_input_luma(in, fwd, prm, bx, by);
    }
}

__kernel void dn_remap_k(__global ushort* acc, __global ushort* lum, __global const ushort* remap,
                         __global const int* prm) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        dn_remap_block(acc, lum, remap, prm, bx, by);
    }
}

__kernel void dn_pyramid_k(__global const ushort* lumCur, __global const ushort* lumPrev, __global const int* prm,
                           __global ushort* coarseCur, __global ushort* coarsePrev) {
    const int cx = get_global_id(0);
    const int cy = get_global_id(1);
    if (cx < prm[DN_P_CBW] && cy < prm[DN_P_CBH]) {
        dn_pyramid_block(lumCur, lumPrev, prm, coarseCur, coarsePrev, cx, cy);
    }
}

__kernel void dn_coarse_k(__global const ushort* coarseCur, __global const ushort* coarsePrev,
                          __global const int* prm, __global int* coarseMv) {
    const int mbx = get_global_id(0);
    const int mby = get_global_id(1);
    if (mbx < prm[DN_P_MBW] && mby < prm[DN_P_MBH]) {
        dn_coarse_search(coarseCur, coarsePrev, prm, coarseMv, mbx, mby);
    }
}

/* The camera's vector, as dn_global_vector takes it, by one work group
 * instead of one work item: the votes are counted in local memory (atomic
 * counts, the same in any order), then one work item takes the first vector
 * of most votes. */
__kernel void dn_global_k(__global int* coarseMv, __global const int* prm) {
    __local int votes[DN_COARSE_SIDE * DN_COARSE_SIDE];
    const int count = prm[DN_P_MBW] * prm[DN_P_MBH];
    const int radius = prm[DN_P_CRADIUS];
    const int side = 2 * radius + 1;
    const int id = get_local_id(0);
    const int items = get_local_size(0);
    for (int i = id; i < side * side; i += items) {
        votes[i] = 0;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = id; i < count; i += items) {
        const int v = coarseMv[i];
        atomic_inc(&votes[(DN_MV_Y(v) + radius) * side + DN_MV_X(v) + radius]);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (id == 0) {
        int best = 0;
        for (int i = 1; i < side * side; ++i) {
            best = votes[i] > votes[best] ? i : best;
        }
        coarseMv[count] = DN_MV_PACK(best % side - radius, best / side - radius);
        coarseMv[count + DN_CAM_STATE + DN_CAM_STEP] = 0;
    }
}

/* The camera lattice's costs of one pass, one work item per lattice block. */
__kernel void dn_camera_k(__global const ushort* lumCur, __global const ushort* lumPrev,
                          __global const uchar* agePrev, __global const int* coarseMv, __global const int* prm,
                          __global int* camera) {
    const int li = get_global_id(0);
    const int lj = get_global_id(1);
    if (li < prm[DN_P_CAM_W] && lj < prm[DN_P_CAM_H]) {
        dn_camera_costs(lumCur, lumPrev, agePrev, coarseMv, prm, camera, li, lj);
    }
}

/* A pass's choice by one work group: each work item sums the words it is
 * given over the lattice (integers, the pool path's sums in any order),
 * then one work item chooses. */
__kernel void dn_camera_choose_k(__global int* coarseMv, __global const int* prm, __global const int* camera) {
    __local ulong sums[DN_CAM_STRIDE];
    const int id = get_local_id(0);
    const int items = get_local_size(0);
    const int words = dn_camera_words(coarseMv, prm);
    for (int k = id; k < words; k += items) {
        sums[k] = dn_camera_sum(camera, prm, k);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (id == 0) {
        ulong own[DN_CAM_STRIDE];
        for (int k = 0; k < DN_CAM_STRIDE; ++k) {
            own[k] = k < words ? sums[k] : 0;
        }
        dn_camera_choose(own, coarseMv, prm);
    }
}

__kernel void dn_motion_k(__global const ushort* lumCur, __global const ushort* lumPrev,
                          __global const uchar* agePrev, __global const int* coarseMv, __global const int* mvPrev, __global const int* prm,
                          __global int* mv, __global int* sad) {
    const int mbx = get_global_id(0);
    const int mby = get_global_id(1);
    if (mbx < prm[DN_P_MBW] && mby < prm[DN_P_MBH]) {
        dn_motion_search(lumCur, lumPrev, agePrev, coarseMv, mvPrev, prm, mv, sad, mbx, mby);
    }
}

/* The scene-cut decision without leaving the device: one work group counts
 * the lost motion blocks (each work item a stride of them, then one sums the
 * parts) and, on a cut, marks the parameter block's restart, so that the
 * kernels after it in the queue take the frame without its history. The sum
 * of integers is the pool path's in any order. */
#define DN_CUT_GROUP 256

__kernel void dn_cut_k(__global const int* lost, __global int* prm) {
    __local int part[DN_CUT_GROUP];
    const int count = prm[DN_P_MBW] * prm[DN_P_MBH];
    const int id = get_local_id(0);
    const int items = min((int)get_local_size(0), DN_CUT_GROUP);
    if (id < items) {
        int n = 0;
        for (int i = id; i < count; i += items) {
            n += lost[i] != 0 ? 1 : 0;
        }
        part[id] = n;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (id == 0) {
        int n = 0;
        for (int i = 0; i < items; ++i) {
            n += part[i];
        }
        if (dn_scene_cut(n, count)) {
            prm[DN_P_RESTART] = 1;
        }
    }
}

/* Moving the history and the temporal filter, DN_ROW_LANES neighbouring
 * blocks of a row a work item (a motion block's row holds whole such runs,
 * so the four share one vector), in a vector's lanes: neighbouring work
 * items read and write neighbouring runs, and the four blocks' samples of
 * a sample row are one vector load. The same products in the same sums as
 * dn_warp_block and dn_temporal_block, lane by lane; a run at the frame's
 * edge (or past it) takes those block by block. */
/* The four lanes' phase-0 and phase-1 samples of a sample row, blocks x to x + 3. */
#define DN_EVEN4(p) convert_int4(vload8(0, (p)).even)
#define DN_ODD4(p) convert_int4(vload8(0, (p)).odd)

/* Two phases of four blocks interleaved again into their sample row. */
ushort8 dn_interleave4(int4 a, int4 b) {
    return (ushort8)((ushort)a.s0, (ushort)b.s0, (ushort)a.s1, (ushort)b.s1, (ushort)a.s2, (ushort)b.s2,
                     (ushort)a.s3, (ushort)b.s3);
}

/* Nothing on a frame the cut decision restarted. */
__kernel void dn_warp_k(__global const ushort* accPrev, __global const uchar* agePrev, __global const int* mv,
                        __global const ushort* in, __global const ushort* fwd, __global const int* prm,
                        __global ushort* accWarp, __global ushort* lumWarp, __global ushort* colWarp,
                        __global uchar* ageWarp) {
    const int bx0 = get_global_id(0) * DN_ROW_LANES;
    const int by = get_global_id(1);
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    if (bx0 >= bw || by >= bh || prm[DN_P_RESTART] != 0) {
        return;
    }
    const int v = mv[(by >> DN_MB_LOG2) * prm[DN_P_MBW] + (bx0 >> DN_MB_LOG2)];
    const int fx = DN_MV_X(v) & (DN_MV_FRAC - 1);
    const int fy = DN_MV_Y(v) & (DN_MV_FRAC - 1);
    /* Arithmetic shifts: floor, as dn_warp_block takes it. */
    const int ix = bx0 + (DN_MV_X(v) >> DN_MV_LOG2);
    const int iy = by + (DN_MV_Y(v) >> DN_MV_LOG2);
    const int inside = ix >= 1 && iy >= 1 && ix + DN_ROW_LANES + 1 < bw && iy + 2 < bh;
    if (bx0 + DN_ROW_LANES > bw || (fx == 0 && fy == 0) || !inside) {
        for (int k = 0; k < DN_ROW_LANES && bx0 + k < bw; ++k) {
            dn_warp_block(accPrev, agePrev, mv, in, fwd, prm, accWarp, lumWarp, colWarp, ageWarp, bx0 + k, by);
        }
        return;
    }
    const __global int* wx = prm + DN_P_CUBIC + 4 * fx;
    const __global int* wy = prm + DN_P_CUBIC + 4 * fy;
    const int wx0 = wx[0];
    const int wx1 = wx[1];
    const int wx2 = wx[2];
    const int wx3 = wx[3];
    int4 s0 = (int4)(0);
    int4 s1 = (int4)(0);
    int4 s2 = (int4)(0);
    int4 s3 = (int4)(0);
    for (int j = 0; j < 4; ++j) {
        const __global ushort* r0 = accPrev + 2 * (iy + j - 1) * w + 2 * (ix - 1);
        const __global ushort* r1 = r0 + w;
        const int wyj = wy[j];
        s0 += wyj * (wx0 * DN_EVEN4(r0) + wx1 * DN_EVEN4(r0 + 2) + wx2 * DN_EVEN4(r0 + 4) + wx3 * DN_EVEN4(r0 + 6));
        s1 += wyj * (wx0 * DN_ODD4(r0) + wx1 * DN_ODD4(r0 + 2) + wx2 * DN_ODD4(r0 + 4) + wx3 * DN_ODD4(r0 + 6));
        s2 += wyj * (wx0 * DN_EVEN4(r1) + wx1 * DN_EVEN4(r1 + 2) + wx2 * DN_EVEN4(r1 + 4) + wx3 * DN_EVEN4(r1 + 6));
        s3 += wyj * (wx0 * DN_ODD4(r1) + wx1 * DN_ODD4(r1 + 2) + wx2 * DN_ODD4(r1 + 4) + wx3 * DN_ODD4(r1 + 6));
    }
    const int top = prm[DN_P_VST_TOP];
    const int4 h0 = clamp((s0 + (1 << 13)) >> 14, 0, top);
    const int4 h1 = clamp((s1 + (1 << 13)) >> 14, 0, top);
    const int4 h2 = clamp((s2 + (1 << 13)) >> 14, 0, top);
    const int4 h3 = clamp((s3 + (1 << 13)) >> 14, 0, top);
    const int at = 2 * by * w + 2 * bx0;
    vstore8(dn_interleave4(h0, h1), 0, accWarp + at);
    vstore8(dn_interleave4(h2, h3), 0, accWarp + at + w);
    vstore4(convert_ushort4(h0 + h1 + h2 + h3), 0, lumWarp + by * bw + bx0);
    int l0[DN_ROW_LANES];
    int l1[DN_ROW_LANES];
    int l2[DN_ROW_LANES];
    int l3[DN_ROW_LANES];
    vstore4(h0, 0, l0);
    vstore4(h1, 0, l1);
    vstore4(h2, 0, l2);
    vstore4(h3, 0, l3);
    const int pyf = by * DN_MV_FRAC + DN_MV_Y(v);
    const int ny = clamp((pyf + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bh - 1);
    for (int k = 0; k < DN_ROW_LANES; ++k) {
        const int bx = bx0 + k;
        colWarp[by * bw + bx] = dn_colour_change(in, fwd, prm, bx, by, l0[k], l1[k], l2[k], l3[k]);
        const int pxf = bx * DN_MV_FRAC + DN_MV_X(v);
        const int nx = clamp((pxf + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bw - 1);
        ageWarp[by * bw + bx] = agePrev[ny * bw + nx];
    }
}

__kernel void dn_temporal_k(__global const ushort* in, __global const ushort* fwd, __global const ushort* lumCur,
                            __global const ushort* lumWarp, __global const ushort* colWarp, __global const int* prm,
                            __global ushort* acc, __global ushort* lumOut, __global uchar* age) {
    const int bx0 = get_global_id(0) * DN_ROW_LANES;
    const int by = get_global_id(1);
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    if (bx0 >= bw || by >= bh) {
        return;
    }
    if (bx0 < 1 || by < 1 || bx0 + DN_ROW_LANES >= bw || by + 1 >= bh || prm[DN_P_RESTART] != 0) {
        for (int k = 0; k < DN_ROW_LANES && bx0 + k < bw; ++k) {
            dn_temporal_block(in, fwd, lumCur, lumWarp, colWarp, prm, acc, lumOut, age, bx0 + k, by);
        }
        return;
    }
    /* The 3 x 3 sums of the four blocks, one vector load a row of each plane. */
    int4 sum = (int4)(0);
    int4 sumAbs = (int4)(0);
    int4 colour = (int4)(0);
    for (int j = -1; j <= 1; ++j) {
        const int row = (by + j) * bw + bx0;
        for (int i = -1; i <= 1; ++i) {
            const int4 d = convert_int4(vload4(0, lumCur + row + i)) - convert_int4(vload4(0, lumWarp + row + i));
            sum += d;
            sumAbs += convert_int4(abs(d));
            colour += convert_int4(vload4(0, colWarp + row + i));
        }
    }
    int ls[DN_ROW_LANES];
    int la[DN_ROW_LANES];
    int lc[DN_ROW_LANES];
    vstore4(sum, 0, ls);
    vstore4(sumAbs, 0, la);
    vstore4(colour, 0, lc);
    const uchar4 agePrev = vload4(0, age + by * bw + bx0);
    uchar ages[DN_ROW_LANES];
    int alphas[DN_ROW_LANES];
    vstore4(agePrev, 0, ages);
    for (int k = 0; k < DN_ROW_LANES; ++k) {
        const int a = ages[k];
        const int keep = dn_motion_keep(ls[k], la[k], lc[k], a, prm);
        const int now = min(((a * keep * keep) >> 16) + DN_AGE_ONE, prm[DN_P_AGE_LIMIT]);
        ages[k] = (uchar)now;
        alphas[k] = prm[DN_P_ALPHA + now];
    }
    const int4 alpha = vload4(0, alphas);
    const int top = prm[DN_P_MAX_SAMPLE];
    const int at = 2 * by * w + 2 * bx0;
    const ushort8 i0 = vload8(0, in + at);
    const ushort8 i1 = vload8(0, in + at + w);
    ushort cs[4][2 * DN_ROW_LANES];
    vstore8(i0, 0, cs[0]);
    vstore8(i1, 0, cs[1]);
    for (int k = 0; k < 2 * DN_ROW_LANES; ++k) {
        cs[2][k] = fwd[clamp((int)cs[0][k], 0, top)];
        cs[3][k] = fwd[clamp((int)cs[1][k], 0, top)];
    }
    const ushort8 c0 = vload8(0, cs[2]);
    const ushort8 c1 = vload8(0, cs[3]);
    const ushort8 a0 = vload8(0, acc + at);
    const ushort8 a1 = vload8(0, acc + at + w);
    /* dn_blend in lanes: the same arithmetic shift of a signed product. */
    const int4 p0 = convert_int4(a0.even) +
                    (((convert_int4(c0.even) - convert_int4(a0.even)) * alpha + (1 << (DN_ALPHA_BITS - 1))) >>
                     DN_ALPHA_BITS);
    const int4 p1 = convert_int4(a0.odd) +
                    (((convert_int4(c0.odd) - convert_int4(a0.odd)) * alpha + (1 << (DN_ALPHA_BITS - 1))) >>
                     DN_ALPHA_BITS);
    const int4 p2 = convert_int4(a1.even) +
                    (((convert_int4(c1.even) - convert_int4(a1.even)) * alpha + (1 << (DN_ALPHA_BITS - 1))) >>
                     DN_ALPHA_BITS);
    const int4 p3 = convert_int4(a1.odd) +
                    (((convert_int4(c1.odd) - convert_int4(a1.odd)) * alpha + (1 << (DN_ALPHA_BITS - 1))) >>
                     DN_ALPHA_BITS);
    vstore8(dn_interleave4(p0, p1), 0, acc + at);
    vstore8(dn_interleave4(p2, p3), 0, acc + at + w);
    vstore4(convert_ushort4(p0 + p1 + p2 + p3), 0, lumOut + by * bw + bx0);
    vstore4(vload4(0, ages), 0, age + by * bw + bx0);
}

/* The spatial stage in 2-D work groups, each work item DN_SPATIAL_LANES
 * neighbouring blocks of a row, one in each lane of a vector. Every tap of a
 * group falls in the tile of its blocks and the radius around them: the
 * group loads the tile's lumas and samples into local memory once (each work
 * item the next four blocks of a tile row, so that neighbouring items read
 * neighbouring addresses, one vector load per sample row where the four lie
 * inside the frame), and the taps then read local memory instead of each
 * reading the global memory 25 times. The tile keeps the lumas and each phase
 * in a plane of its own, so that one tap of a work item's blocks is one
 * vector load a plane. The tile's entries outside the frame hold the nearest
 * block inside it, which is the clamped tap of dn_spatial_block, so the
 * frame's borders need no other form; the sums are the integers
 * dn_spatial_block forms, lane by lane. */
#define DN_TILE_W (DN_SPATIAL_GROUP_X + 2 * DN_SPATIAL_RADIUS)
#define DN_TILE_H (DN_SPATIAL_GROUP_Y + 2 * DN_SPATIAL_RADIUS)
#define DN_CAT2(a, b) a##b
#define DN_CAT(a, b) DN_CAT2(a, b)
#define dn_lanes_i DN_CAT(int, DN_SPATIAL_LANES)
#define dn_lanes_u DN_CAT(uint, DN_SPATIAL_LANES)
#define dn_lanes_load DN_CAT(vload, DN_SPATIAL_LANES)
#define dn_lanes_int DN_CAT(convert_int, DN_SPATIAL_LANES)
#define dn_lanes_uint DN_CAT(convert_uint, DN_SPATIAL_LANES)

/* dn_range_weight and dn_phase_weight in lanes (wl >= 0, so the smaller of
 * wl and the clamped phase weight is dn_phase_weight's choice). */
dn_lanes_i dn_lanes_weight(dn_lanes_i dl, dn_lanes_i pd, dn_lanes_i rinv, dn_lanes_i rlim, dn_lanes_i plo,
                           dn_lanes_i pinv, dn_lanes_i plim) {
    const dn_lanes_i wl = max(256 - ((min(dl, rlim) * rinv) >> 12), 0);
    const dn_lanes_i e = max(pd - plo, 0);
    const dn_lanes_i wp = max(256 - ((min(e, plim) * pinv) >> 12), 0);
    return min(wp, wl);
}

__kernel void dn_spatial_k(__global const ushort* acc, __global const ushort* lum, __global const uchar* age,
                           __global const ushort* inv, __global const uint* recip, __global const int* prm,
                           __global ushort* out) {
    __local ushort tlum[DN_TILE_W * DN_TILE_H];
    __local ushort tp0[DN_TILE_W * DN_TILE_H];
    __local ushort tp1[DN_TILE_W * DN_TILE_H];
    __local ushort tp2[DN_TILE_W * DN_TILE_H];
    __local ushort tp3[DN_TILE_W * DN_TILE_H];
    __local int tws[DN_SPATIAL_TAPS];
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int r = DN_SPATIAL_RADIUS;
    const int n = DN_SPATIAL_LANES;
    const int lx = get_local_size(0);
    const int ly = get_local_size(1);
    const int ix = get_local_id(0);
    const int iy = get_local_id(1);
    const int id = iy * lx + ix;
    const int items = lx * ly;
    /* The tile of this group: its width in blocks (a multiple of four), its
     * first block (above and left of the group by the radius). */
    const int tw = n * lx + 2 * r;
    const int th = ly + 2 * r;
    const int x0 = get_group_id(0) * n * lx - r;
    const int y0 = get_group_id(1) * ly - r;
    /* Row by row of the tile, the group's rows in turn, four blocks at a
     * time (no division by the tile's width, which a GPU's integer units do
     * slowly). */
    for (int ty = iy; ty < th; ty += ly) {
        const int y = clamp(y0 + ty, 0, bh - 1);
        __global const ushort* row0 = acc + 2 * y * w;
        __global const ushort* row1 = row0 + w;
        for (int tx = 4 * ix; tx < tw; tx += 4 * lx) {
            const int t = ty * tw + tx;
            const int x = x0 + tx;
            if (x >= 0 && x + 3 < bw) {
                const ushort8 a0 = vload8(0, row0 + 2 * x);
                const ushort8 a1 = vload8(0, row1 + 2 * x);
                vstore4(vload4(0, lum + y * bw + x), 0, tlum + t);
                vstore4(a0.even, 0, tp0 + t);
                vstore4(a0.odd, 0, tp1 + t);
                vstore4(a1.even, 0, tp2 + t);
                vstore4(a1.odd, 0, tp3 + t);
            } else {
                for (int k = 0; k < 4; ++k) {
                    const int xk = clamp(x + k, 0, bw - 1);
                    tlum[t + k] = lum[y * bw + xk];
                    tp0[t + k] = row0[2 * xk];
                    tp1[t + k] = row0[2 * xk + 1];
                    tp2[t + k] = row1[2 * xk];
                    tp3[t + k] = row1[2 * xk + 1];
                }
            }
        }
    }
    for (int t = id; t < DN_SPATIAL_TAPS; t += items) {
        tws[t] = prm[DN_P_WS + t];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const int bx0 = get_global_id(0) * n;
    const int by = get_global_id(1);
    if (bx0 >= bw || by >= bh) {
        return;
    }
    /* Each lane's block's age and the thresholds it selects (a block past
     * the frame's right edge, in the last work item of a row, takes the
     * last block's and is not written). */
    int la[DN_SPATIAL_LANES];
    int lrinv[DN_SPATIAL_LANES];
    int lrlim[DN_SPATIAL_LANES];
    int lplo[DN_SPATIAL_LANES];
    int lpinv[DN_SPATIAL_LANES];
    int lplim[DN_SPATIAL_LANES];
    for (int k = 0; k < DN_SPATIAL_LANES; ++k) {
        la[k] = age[by * bw + min(bx0 + k, bw - 1)];
        lrinv[k] = prm[DN_P_RINV + la[k]];
        lrlim[k] = prm[DN_P_RLIM + la[k]];
        lplo[k] = prm[DN_P_PLO + la[k]];
        lpinv[k] = prm[DN_P_PINV + la[k]];
        lplim[k] = prm[DN_P_PLIM + la[k]];
    }
    const dn_lanes_i rinv = dn_lanes_load(0, lrinv);
    const dn_lanes_i rlim = dn_lanes_load(0, lrlim);
    const dn_lanes_i plo = dn_lanes_load(0, lplo);
    const dn_lanes_i pinv = dn_lanes_load(0, lpinv);
    const dn_lanes_i plim = dn_lanes_load(0, lplim);
    /* The centres' entries in the tile, and their lumas and samples. */
    const int centre = (iy + r) * tw + n * ix + r;
    const dn_lanes_i l0 = dn_lanes_int(dn_lanes_load(0, tlum + centre));
    const dn_lanes_i c0 = dn_lanes_int(dn_lanes_load(0, tp0 + centre));
    const dn_lanes_i c1 = dn_lanes_int(dn_lanes_load(0, tp1 + centre));
    const dn_lanes_i c2 = dn_lanes_int(dn_lanes_load(0, tp2 + centre));
    const dn_lanes_i c3 = dn_lanes_int(dn_lanes_load(0, tp3 + centre));
    dn_lanes_u sw = (dn_lanes_u)(0);
    dn_lanes_u s0 = (dn_lanes_u)(0);
    dn_lanes_u s1 = (dn_lanes_u)(0);
    dn_lanes_u s2 = (dn_lanes_u)(0);
    dn_lanes_u s3 = (dn_lanes_u)(0);
    for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
            const int t = centre + j * tw + i;
            const dn_lanes_i q0 = dn_lanes_int(dn_lanes_load(0, tp0 + t));
            const dn_lanes_i q1 = dn_lanes_int(dn_lanes_load(0, tp1 + t));
            const dn_lanes_i q2 = dn_lanes_int(dn_lanes_load(0, tp2 + t));
            const dn_lanes_i q3 = dn_lanes_int(dn_lanes_load(0, tp3 + t));
            const dn_lanes_i dl = dn_lanes_int(abs_diff(dn_lanes_int(dn_lanes_load(0, tlum + t)), l0));
            const dn_lanes_i pd =
                dn_lanes_int(abs_diff(q0, c0) + abs_diff(q1, c1) + abs_diff(q2, c2) + abs_diff(q3, c3));
            const dn_lanes_u wt = dn_lanes_uint(dn_lanes_weight(dl, pd, rinv, rlim, plo, pinv, plim) *
                                                tws[(j + r) * (2 * r + 1) + (i + r)]);
            sw += wt;
            s0 += wt * dn_lanes_uint(q0);
            s1 += wt * dn_lanes_uint(q1);
            s2 += wt * dn_lanes_uint(q2);
            s3 += wt * dn_lanes_uint(q3);
        }
    }
    /* The centre tap always has full weight, so 0 < sw <= DN_WEIGHT_SUM_MAX. */
    const int otop = prm[DN_P_OUT_TOP];
    uint lsw[DN_SPATIAL_LANES];
    uint ls[4][DN_SPATIAL_LANES];
    DN_CAT(vstore, DN_SPATIAL_LANES)(sw, 0, lsw);
    DN_CAT(vstore, DN_SPATIAL_LANES)(s0, 0, ls[0]);
    DN_CAT(vstore, DN_SPATIAL_LANES)(s1, 0, ls[1]);
    DN_CAT(vstore, DN_SPATIAL_LANES)(s2, 0, ls[2]);
    DN_CAT(vstore, DN_SPATIAL_LANES)(s3, 0, ls[3]);
    for (int k = 0; k < DN_SPATIAL_LANES; ++k) {
        const int bx = bx0 + k;
        if (bx < bw) {
            const int at = 2 * by * w + 2 * bx;
            const uint rc = recip[lsw[k]];
            out[at] = dn_spatial_out(ls[0][k], lsw[k], rc, inv, otop);
            out[at + 1] = dn_spatial_out(ls[1][k], lsw[k], rc, inv, otop);
            out[at + w] = dn_spatial_out(ls[2][k], lsw[k], rc, inv, otop);
            out[at + w + 1] = dn_spatial_out(ls[3][k], lsw[k], rc, inv, otop);
        }
    }
}

/* The spatial pyramid: the coarse level of the new history, per coarse block;
 * its filter, per coarse block; h' per block. */
__kernel void dn_pyr_down_k(__global const ushort* acc, __global const int* prm, __global ushort* pyr) {
    const int cx = get_global_id(0);
    const int cy = get_global_id(1);
    if (cx < prm[DN_P_PBW] && cy < prm[DN_P_PBH]) {
        dn_pyr_down_block(acc, prm, pyr, cx, cy);
    }
}

/* dn_pyr_weight_of in lanes: wl and wp clamped at 0, the smaller. */
int4 dn_pyr_weight4(int4 dl, int4 pd, int4 rl, int4 rinv, int4 lo, int4 pl, int4 pinv) {
    const int4 wl = 256 - ((min(dl, rl) * rinv) >> 14);
    const int4 wp = 256 - ((min(max(pd - lo, 0), pl) * pinv) >> 14);
    return max(min(wp, wl), 0);
}

/* The range tests' figures of DN_ROW_LANES ages in quarter VST units (the
 * limits and the floor four times the tables', the slopes as they are, for
 * the >> 14 that follows), one lane an age: the coarse filter's and the
 * correction's. */
DN_FN void dn_quarter_figures4(__global const int* prm, const int* ages, int4* rl, int4* rinv, int4* lo,
                               int4* pl, int4* pinv) {
    int lrl[DN_ROW_LANES];
    int lrinv[DN_ROW_LANES];
    int llo[DN_ROW_LANES];
    int lpl[DN_ROW_LANES];
    int lpinv[DN_ROW_LANES];
    for (int k = 0; k < DN_ROW_LANES; ++k) {
        const int a = ages[k];
        lrl[k] = 4 * prm[DN_P_RLIM + a];
        lrinv[k] = prm[DN_P_RINV + a];
        llo[k] = 4 * prm[DN_P_PLO + a];
        lpl[k] = 4 * prm[DN_P_PLIM + a];
        lpinv[k] = prm[DN_P_PINV + a];
    }
    *rl = vload4(0, lrl);
    *rinv = vload4(0, lrinv);
    *lo = vload4(0, llo);
    *pl = vload4(0, lpl);
    *pinv = vload4(0, lpinv);
}

/* The coarse filter DN_ROW_LANES neighbouring coarse blocks a work item, in
 * a vector's lanes: each tap of the four is one vector load of each of the
 * plane's two sample rows. The integers of dn_pyr_coarse_block lane by lane
 * (its weight: wl and wp clamped at 0, the smaller); the run at the plane's
 * edge, whose taps are clamped, takes that block by block. */
__kernel void dn_pyr_filter_k(__global const ushort* pyr, __global const uchar* age, __global const int* prm,
                              __global ushort* pyrOut) {
    const int cx0 = get_global_id(0) * DN_ROW_LANES;
    const int cy = get_global_id(1);
    const int cw = prm[DN_P_PBW];
    const int ch = prm[DN_P_PBH];
    const int r = DN_SPATIAL_RADIUS;
    if (cx0 >= cw || cy >= ch) {
        return;
    }
    if (cx0 < r || cy < r || cx0 + DN_ROW_LANES - 1 + r >= cw || cy + r >= ch) {
        for (int k = 0; k < DN_ROW_LANES && cx0 + k < cw; ++k) {
            dn_pyr_coarse_block(pyr, age, prm, pyrOut, cx0 + k, cy);
        }
        return;
    }
    const int pw = 2 * cw;
    int ages[DN_ROW_LANES];
    for (int k = 0; k < DN_ROW_LANES; ++k) {
        ages[k] = dn_pyr_age(age, prm, cx0 + k, cy);
    }
    int4 rl;
    int4 rinv;
    int4 lo;
    int4 pl;
    int4 pinv;
    dn_quarter_figures4(prm, ages, &rl, &rinv, &lo, &pl, &pinv);
    const int at0 = 2 * cy * pw + 2 * cx0;
    const int4 c0 = DN_EVEN4(pyr + at0);
    const int4 c1 = DN_ODD4(pyr + at0);
    const int4 c2 = DN_EVEN4(pyr + at0 + pw);
    const int4 c3 = DN_ODD4(pyr + at0 + pw);
    const int4 l0 = c0 + c1 + c2 + c3;
    uint4 sw = (uint4)(0);
    uint4 s0 = (uint4)(0);
    uint4 s1 = (uint4)(0);
    uint4 s2 = (uint4)(0);
    uint4 s3 = (uint4)(0);
    for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
            const __global ushort* q = pyr + at0 + 2 * j * pw + 2 * i;
            const int4 q0 = DN_EVEN4(q);
            const int4 q1 = DN_ODD4(q);
            const int4 q2 = DN_EVEN4(q + pw);
            const int4 q3 = DN_ODD4(q + pw);
            const int4 dl = convert_int4(abs(q0 + q1 + q2 + q3 - l0));
            const int4 pd = convert_int4(abs(q0 - c0) + abs(q1 - c1) + abs(q2 - c2) + abs(q3 - c3));
            const uint4 wt = convert_uint4(dn_pyr_weight4(dl, pd, rl, rinv, lo, pl, pinv) *
                                           prm[DN_P_WS + (j + r) * (2 * r + 1) + (i + r)]);
            sw += wt;
            s0 += wt * convert_uint4(q0);
            s1 += wt * convert_uint4(q1);
            s2 += wt * convert_uint4(q2);
            s3 += wt * convert_uint4(q3);
        }
    }
    /* The centre tap has full weight: sw > 0. */
    const int4 o0 = convert_int4((s0 + (sw >> 1)) / sw);
    const int4 o1 = convert_int4((s1 + (sw >> 1)) / sw);
    const int4 o2 = convert_int4((s2 + (sw >> 1)) / sw);
    const int4 o3 = convert_int4((s3 + (sw >> 1)) / sw);
    vstore8(dn_interleave4(o0, o1), 0, pyrOut + at0);
    vstore8(dn_interleave4(o2, o3), 0, pyrOut + at0 + pw);
}

/* h' DN_ROW_LANES neighbouring blocks a work item, in a vector's lanes: the
 * four blocks' coarse taps lie in four neighbouring coarse blocks of each of
 * two coarse rows, one vector load a sample row, swizzled to the lanes. The
 * integers of dn_pyr_up_block lane by lane; a run whose taps the plane's
 * edge clamps across takes that block by block. */
__kernel void dn_pyr_up_k(__global const ushort* acc, __global const ushort* lum, __global const uchar* age,
                          __global const ushort* pyr, __global const ushort* pyrOut, __global const int* prm,
                          __global ushort* accOut) {
    const int bx0 = get_global_id(0) * DN_ROW_LANES;
    const int by = get_global_id(1);
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int cw = prm[DN_P_PBW];
    const int ch = prm[DN_P_PBH];
    if (bx0 >= bw || by >= bh) {
        return;
    }
    /* The lanes' coarse blocks across: n0, n0, n0 + 1, n0 + 1 and, towards
     * the far neighbour, n0 - 1, n0 + 1, n0, n0 + 2. */
    const int n0 = bx0 >> 1;
    if (bx0 < 2 || bx0 + DN_ROW_LANES > bw || n0 + 2 >= cw) {
        for (int k = 0; k < DN_ROW_LANES && bx0 + k < bw; ++k) {
            dn_pyr_up_block(acc, lum, age, pyr, pyrOut, prm, accOut, bx0 + k, by);
        }
        return;
    }
    const int pw = 2 * cw;
    const int ny = by >> 1;
    const int fy = clamp((by & 1) != 0 ? ny + 1 : ny - 1, 0, ch - 1);
    const int at = 2 * by * w + 2 * bx0;
    const int4 h0 = DN_EVEN4(acc + at);
    const int4 h1 = DN_ODD4(acc + at);
    const int4 h2 = DN_EVEN4(acc + at + w);
    const int4 h3 = DN_ODD4(acc + at + w);
    const int4 l4 = 4 * convert_int4(vload4(0, lum + by * bw + bx0));
    int ages[DN_ROW_LANES];
    vstore4(convert_int4(vload4(0, age + by * bw + bx0)), 0, ages);
    int4 rl;
    int4 rinv;
    int4 lo;
    int4 pl;
    int4 pinv;
    dn_quarter_figures4(prm, ages, &rl, &rinv, &lo, &pl, &pinv);
    int4 d0 = (int4)(0);
    int4 d1 = (int4)(0);
    int4 d2 = (int4)(0);
    int4 d3 = (int4)(0);
    for (int t = 0; t < 2; ++t) {
        const int cy = t != 0 ? fy : ny;
        const int wy = t != 0 ? DN_PYR_FAR : DN_PYR_NEAR;
        const __global ushort* pr = pyr + 2 * cy * pw + 2 * (n0 - 1);
        const __global ushort* po = pyrOut + 2 * cy * pw + 2 * (n0 - 1);
        const int4 p0 = DN_EVEN4(pr);
        const int4 p1 = DN_ODD4(pr);
        const int4 p2 = DN_EVEN4(pr + pw);
        const int4 p3 = DN_ODD4(pr + pw);
        const int4 o0 = DN_EVEN4(po);
        const int4 o1 = DN_ODD4(po);
        const int4 o2 = DN_EVEN4(po + pw);
        const int4 o3 = DN_ODD4(po + pw);
        /* The near coarse blocks of the lanes, then the far ones. */
        const int4 qn[4] = {p0.s1122, p1.s1122, p2.s1122, p3.s1122};
        const int4 on[4] = {o0.s1122, o1.s1122, o2.s1122, o3.s1122};
        const int4 qf[4] = {p0.s0213, p1.s0213, p2.s0213, p3.s0213};
        const int4 of[4] = {o0.s0213, o1.s0213, o2.s0213, o3.s0213};
        for (int u = 0; u < 2; ++u) {
            const int4* q = u != 0 ? qf : qn;
            const int4* o = u != 0 ? of : on;
            const int wb = (u != 0 ? DN_PYR_FAR : DN_PYR_NEAR) * wy;
            const int4 dl = convert_int4(abs(q[0] + q[1] + q[2] + q[3] - l4));
            const int4 pd =
                convert_int4(abs(q[0] - 4 * h0) + abs(q[1] - 4 * h1) + abs(q[2] - 4 * h2) + abs(q[3] - 4 * h3));
            const int4 g = dn_pyr_weight4(dl, pd, rl, rinv, lo, pl, pinv) * wb;
            d0 += g * (o[0] - q[0]);
            d1 += g * (o[1] - q[1]);
            d2 += g * (o[2] - q[2]);
            d3 += g * (o[3] - q[3]);
        }
    }
    const int top = prm[DN_P_VST_TOP];
    const int4 u0 = clamp(h0 + ((d0 + (1 << 13)) >> 14), 0, top);
    const int4 u1 = clamp(h1 + ((d1 + (1 << 13)) >> 14), 0, top);
    const int4 u2 = clamp(h2 + ((d2 + (1 << 13)) >> 14), 0, top);
    const int4 u3 = clamp(h3 + ((d3 + (1 << 13)) >> 14), 0, top);
    vstore8(dn_interleave4(u0, u1), 0, accOut + at);
    vstore8(dn_interleave4(u2, u3), 0, accOut + at + w);
}

/* The transform-domain stage: a work item a run of DN_WIENER_RUN cells of
 * 4 x 4 blocks down a cell column, each tile that covers them once (the
 * pool path takes each tile once for all the cells it covers; the sums are
 * the same integers). */
__kernel void dn_wiener_k(__global const ushort* h, __global const ushort* pilot, __global const uchar* age,
                          __global const ushort* inv, __global const int* prm, __global ushort* out) {
    const int cx = get_global_id(0);
    const int cy0 = get_global_id(1) * DN_WIENER_RUN;
    if (cx >= prm[DN_P_WTX] - 1 || cy0 >= prm[DN_P_WTY] - 1) {
        return;
    }
    dn_wiener_column(h, pilot, age, inv, prm, out, cx, cy0);
}
