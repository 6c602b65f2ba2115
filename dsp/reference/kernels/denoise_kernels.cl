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

/* The camera's vector: one work item over the coarse field. */
__kernel void dn_global_k(__global int* coarseMv, __global const int* prm) {
    if (get_global_id(0) == 0 && get_global_id(1) == 0) {
        dn_global_vector(coarseMv, prm);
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

/* Moving the history, one motion block's run of a block row per work item. */
__kernel void dn_warp_k(__global const ushort* accPrev, __global const uchar* agePrev, __global const int* mv,
                        __global const ushort* in, __global const ushort* fwd, __global const int* prm,
                        __global ushort* accWarp, __global ushort* lumWarp, __global ushort* colWarp,
                        __global uchar* ageWarp) {
    const int bw = prm[DN_P_BW];
    const int xs = get_global_id(0) * DN_MB;
    const int by = get_global_id(1);
    if (xs < bw && by < prm[DN_P_BH]) {
        dn_warp_run(accPrev, agePrev, mv, in, fwd, prm, accWarp, lumWarp, colWarp, ageWarp, xs, min(bw, xs + DN_MB),
                    by);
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

/* The spatial stage takes DN_SPATIAL_STRIP blocks of a block row per work
 * item, tap by tap over the strip, so that the loop over the strip vectorises
 * on a CPU device. The sums are the integers dn_spatial_block forms, which the
 * strips at the frame's borders still use. */

__kernel void dn_spatial_k(__global const ushort* acc, __global const ushort* lum, __global const uchar* age,
                           __global const ushort* inv, __global const uint* recip, __global const int* prm,
                           __global ushort* out) {
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int bx0 = get_global_id(0) * DN_SPATIAL_STRIP;
    const int by = get_global_id(1);
    if (bx0 >= bw || by >= bh) {
        return;
    }
    const int r = DN_SPATIAL_RADIUS;
    if (by < r || by + r >= bh || bx0 < r || bx0 + DN_SPATIAL_STRIP + r > bw) {
        const int end = min(bx0 + DN_SPATIAL_STRIP, bw);
        for (int bx = bx0; bx < end; ++bx) {
            dn_spatial_block(acc, lum, age, inv, recip, prm, out, bx, by);
        }
        return;
    }
    int l0[DN_SPATIAL_STRIP], rinv[DN_SPATIAL_STRIP], rlim[DN_SPATIAL_STRIP], plo[DN_SPATIAL_STRIP], pinv[DN_SPATIAL_STRIP], plim[DN_SPATIAL_STRIP];
    int c0[DN_SPATIAL_STRIP], c1[DN_SPATIAL_STRIP], c2[DN_SPATIAL_STRIP], c3[DN_SPATIAL_STRIP];
    uint sw[DN_SPATIAL_STRIP], s0[DN_SPATIAL_STRIP], s1[DN_SPATIAL_STRIP], s2[DN_SPATIAL_STRIP], s3[DN_SPATIAL_STRIP];
    const int at0 = 2 * by * w + 2 * bx0;
    for (int k = 0; k < DN_SPATIAL_STRIP; ++k) {
        const int a = age[by * bw + bx0 + k];
        l0[k] = lum[by * bw + bx0 + k];
        rinv[k] = prm[DN_P_RINV + a];
        rlim[k] = prm[DN_P_RLIM + a];
        plo[k] = prm[DN_P_PLO + a];
        pinv[k] = prm[DN_P_PINV + a];
        plim[k] = prm[DN_P_PLIM + a];
        c0[k] = acc[at0 + 2 * k];
        c1[k] = acc[at0 + 2 * k + 1];
        c2[k] = acc[at0 + w + 2 * k];
        c3[k] = acc[at0 + w + 2 * k + 1];
        sw[k] = s0[k] = s1[k] = s2[k] = s3[k] = 0;
    }
    for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
            const int ws = prm[DN_P_WS + (j + r) * (2 * r + 1) + (i + r)];
            __global const ushort* lj = lum + (by + j) * bw + bx0 + i;
            __global const ushort* q = acc + 2 * (by + j) * w + 2 * (bx0 + i);
            for (int k = 0; k < DN_SPATIAL_STRIP; ++k) {
                const int q0 = q[2 * k];
                const int q1 = q[2 * k + 1];
                const int q2 = q[w + 2 * k];
                const int q3 = q[w + 2 * k + 1];
                const int wl = dn_range_weight(dn_abs((int)lj[k] - l0[k]), rinv[k], rlim[k]);
                const int pd = dn_abs(q0 - c0[k]) + dn_abs(q1 - c1[k]) + dn_abs(q2 - c2[k]) + dn_abs(q3 - c3[k]);
                const uint wt = (uint)(dn_phase_weight(wl, pd, plo[k], pinv[k], plim[k]) * ws);
                sw[k] += wt;
                s0[k] += wt * (uint)q0;
                s1[k] += wt * (uint)q1;
                s2[k] += wt * (uint)q2;
                s3[k] += wt * (uint)q3;
            }
        }
    }
    const int otop = prm[DN_P_OUT_TOP];
    for (int k = 0; k < DN_SPATIAL_STRIP; ++k) {
        const uint rc = recip[sw[k]];
        out[at0 + 2 * k] = dn_spatial_out(s0[k], sw[k], rc, inv, otop);
        out[at0 + 2 * k + 1] = dn_spatial_out(s1[k], sw[k], rc, inv, otop);
        out[at0 + w + 2 * k] = dn_spatial_out(s2[k], sw[k], rc, inv, otop);
        out[at0 + w + 2 * k + 1] = dn_spatial_out(s3[k], sw[k], rc, inv, otop);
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
