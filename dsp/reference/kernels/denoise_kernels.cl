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

/* Moving the history, one work item per block (the block-by-block form of
 * the pool path's runs, the same products in the same sums), so that
 * neighbouring work items read and write neighbouring blocks and keep no
 * run of sums each; nothing on a frame the cut decision restarted. */
__kernel void dn_warp_k(__global const ushort* accPrev, __global const uchar* agePrev, __global const int* mv,
                        __global const ushort* in, __global const ushort* fwd, __global const int* prm,
                        __global ushort* accWarp, __global ushort* lumWarp, __global ushort* colWarp,
                        __global uchar* ageWarp) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH] && prm[DN_P_RESTART] == 0) {
        dn_warp_block(accPrev, agePrev, mv, in, fwd, prm, accWarp, lumWarp, colWarp, ageWarp, bx, by);
    }
}

__kernel void dn_temporal_k(__global const ushort* in, __global const ushort* fwd, __global const ushort* lumCur,
                            __global const ushort* lumWarp, __global const ushort* colWarp, __global const int* prm,
                            __global ushort* acc, __global ushort* lumOut, __global uchar* age) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        dn_temporal_block(in, fwd, lumCur, lumWarp, colWarp, prm, acc, lumOut, age, bx, by);
    }
}

/* The spatial stage, one work item per block in 2-D work groups. Every tap
 * of a group falls in the tile of its blocks and the radius around them: the
 * group loads the tile's lumas and samples into local memory once (each work
 * item the next entry of the tile, so that neighbouring items read
 * neighbouring addresses), and the taps then read local memory instead of
 * each reading the global memory 25 times. The tile's entries outside the
 * frame hold the nearest block inside it, which is the clamped tap of
 * dn_spatial_block, so the frame's borders need no other form; the sums are
 * the integers dn_spatial_block forms. */
#define DN_TILE_W (DN_SPATIAL_GROUP_X + 2 * DN_SPATIAL_RADIUS)
#define DN_TILE_H (DN_SPATIAL_GROUP_Y + 2 * DN_SPATIAL_RADIUS)

__kernel void dn_spatial_k(__global const ushort* acc, __global const ushort* lum, __global const uchar* age,
                           __global const ushort* inv, __global const uint* recip, __global const int* prm,
                           __global ushort* out) {
    __local ushort tlum[DN_TILE_W * DN_TILE_H];
    __local ushort4 tacc[DN_TILE_W * DN_TILE_H];
    __local int tws[DN_SPATIAL_TAPS];
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int r = DN_SPATIAL_RADIUS;
    const int lx = get_local_size(0);
    const int ly = get_local_size(1);
    const int ix = get_local_id(0);
    const int iy = get_local_id(1);
    const int id = iy * lx + ix;
    const int items = lx * ly;
    /* The tile of this group: its width in entries, its first block (above
     * and left of the group by the radius). */
    const int tw = lx + 2 * r;
    const int th = ly + 2 * r;
    const int x0 = get_group_id(0) * lx - r;
    const int y0 = get_group_id(1) * ly - r;
    /* Row by row of the tile, the group's rows in turn (no division by the
     * tile's width, which a GPU's integer units do slowly). */
    for (int ty = iy; ty < th; ty += ly) {
        const int y = clamp(y0 + ty, 0, bh - 1);
        for (int tx = ix; tx < tw; tx += lx) {
            const int x = clamp(x0 + tx, 0, bw - 1);
            const int q = 2 * y * w + 2 * x;
            tlum[ty * tw + tx] = lum[y * bw + x];
            tacc[ty * tw + tx] = (ushort4)(acc[q], acc[q + 1], acc[q + w], acc[q + w + 1]);
        }
    }
    for (int t = id; t < DN_SPATIAL_TAPS; t += items) {
        tws[t] = prm[DN_P_WS + t];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx >= bw || by >= bh) {
        return;
    }
    const int a = age[by * bw + bx];
    const int rinv = prm[DN_P_RINV + a];
    const int rlim = prm[DN_P_RLIM + a];
    const int plo = prm[DN_P_PLO + a];
    const int pinv = prm[DN_P_PINV + a];
    const int plim = prm[DN_P_PLIM + a];
    /* The centre's entry in the tile, and its lumas and samples. */
    const int centre = (iy + r) * tw + ix + r;
    const int l0 = tlum[centre];
    const int4 c = convert_int4(tacc[centre]);
    uint sw = 0;
    uint4 s = (uint4)(0);
    for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
            const int t = centre + j * tw + i;
            const int4 q = convert_int4(tacc[t]);
            const int wl = dn_range_weight(dn_abs((int)tlum[t] - l0), rinv, rlim);
            const int pd = dn_abs(q.s0 - c.s0) + dn_abs(q.s1 - c.s1) + dn_abs(q.s2 - c.s2) + dn_abs(q.s3 - c.s3);
            const uint wt = (uint)(dn_phase_weight(wl, pd, plo, pinv, plim) * tws[(j + r) * (2 * r + 1) + (i + r)]);
            sw += wt;
            s += wt * convert_uint4(q);
        }
    }
    /* The centre tap always has full weight, so 0 < sw <= DN_WEIGHT_SUM_MAX. */
    const int otop = prm[DN_P_OUT_TOP];
    const int at = 2 * by * w + 2 * bx;
    const uint rc = recip[sw];
    out[at] = dn_spatial_out(s.s0, sw, rc, inv, otop);
    out[at + 1] = dn_spatial_out(s.s1, sw, rc, inv, otop);
    out[at + w] = dn_spatial_out(s.s2, sw, rc, inv, otop);
    out[at + w + 1] = dn_spatial_out(s.s3, sw, rc, inv, otop);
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

__kernel void dn_pyr_filter_k(__global const ushort* pyr, __global const uchar* age, __global const int* prm,
                              __global ushort* pyrOut) {
    const int cx = get_global_id(0);
    const int cy = get_global_id(1);
    if (cx < prm[DN_P_PBW] && cy < prm[DN_P_PBH]) {
        dn_pyr_coarse_block(pyr, age, prm, pyrOut, cx, cy);
    }
}

__kernel void dn_pyr_up_k(__global const ushort* acc, __global const ushort* lum, __global const uchar* age,
                          __global const ushort* pyr, __global const ushort* pyrOut, __global const int* prm,
                          __global ushort* accOut) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        dn_pyr_up_block(acc, lum, age, pyr, pyrOut, prm, accOut, bx, by);
    }
}
