// convbench's goals (see Goals.h).
#include "bench/convbench/Goals.h"

#include <cmath>

namespace convbench {
namespace {

// Why a goal on peer against ours was not measured: the first reason given.
std::string why(const Timing& peer, const Timing& ours) {
    if (!peer.skipped.empty()) return peer.skipped;
    if (!ours.skipped.empty()) return ours.skipped;
    if (!ours.failure.empty()) return "ours failed (its row says why)";
    if (!peer.failure.empty()) return "the peer failed (its row says why)";
    return {};
}

// The "convert" section's goals: 8- and 16-bit PNG, PNG to FITS, FITS to PGM.
void convertGoals(const Results& r, bench::Goals& goals) {
    // The speed-ups against a peer on every core are stated for a machine of
    // eight cores or more.
    const bool manyCores = bench::cores() >= 8;
    const std::string fewCores = "fewer than 8 cores";

    goals.atLeast("8-bit PNG, every core: speed-up over vips copy",
                  manyCores ? speedup(r.vips8, r.ours8) : NAN, 5,
                  manyCores ? why(r.vips8, r.ours8) : fewCores);
    goals.atLeast("8-bit PNG, every core: speed-up over libpng default",
                  r.ours8.ok ? (r.pgm8.times.best + r.libpng8.seconds) / r.ours8.times.best : NAN, 10);
    goals.atLeast("8-bit PNG, --jobs 1: speed-up over vips copy", speedup(r.vips8, r.ours8one), 1,
                  why(r.vips8, r.ours8one));
    goals.atLeast("8-bit PNG size: libpng default's over ours",
                  r.ours8.ok ? double(r.libpng8.bytes) / double(r.ours8.bytes) : NAN, 1);

    goals.atLeast("16-bit PNG, every core: speed-up over ImageMagick 1 thread",
                  manyCores ? speedup(r.magick16, r.ours16) : NAN, 5,
                  manyCores ? why(r.magick16, r.ours16) : fewCores);
    goals.atLeast("16-bit PNG, every core: speed-up over libpng default",
                  r.ours16.ok ? (r.pgm16.times.best + r.libpng16.seconds) / r.ours16.times.best : NAN, 10);
    goals.atLeast("16-bit PNG, --jobs 1: speed-up over ImageMagick 1 thread",
                  speedup(r.magick16, r.ours16one), 1, why(r.magick16, r.ours16one));
    goals.atLeast("16-bit PNG size: libpng default's over ours",
                  r.ours16.ok ? double(r.libpng16.bytes) / double(r.ours16.bytes) : NAN, 1);

    goals.atLeast("PNG -> FITS: speed-up over vips copy", speedup(r.vipsPng, r.oursPng), 1,
                  why(r.vipsPng, r.oursPng));
    goals.atLeast("FITS -> PGM: speed-up over fitstopnm", speedup(r.netpbm, r.pgm8), 1,
                  why(r.netpbm, r.pgm8));
}

}  // namespace

void addGoals(const Options& o, const Results& r, bench::Goals& goals) {
    if (o.wanted("convert")) convertGoals(r, goals);
    if (o.wanted("batch"))
        goals.atLeast("batch: speed-up over xargs -P N vips copy", speedup(r.vipsBatch, r.oursBatch), 1,
                      why(r.vipsBatch, r.oursBatch));

    // Decoding the tiles in the program, in parallel, against the pipeline a
    // user would otherwise run; on one core, against the decoder alone.
    if (!r.tilesSkipped.empty()) {
        goals.atLeast("tile-compressed -> PGM, every core: speed-up over funpack | ours", NAN, 5,
                      r.tilesSkipped);
        goals.atLeast("tile-compressed -> PGM, one core: speed-up over funpack alone", NAN, 1,
                      r.tilesSkipped);
    }
    for (const Results::Tiles& t : r.tiles) {
        goals.atLeast(t.algorithm + " -> PGM, every core: speed-up over funpack | ours",
                      speedup(t.pipeline, t.ours), 5, why(t.pipeline, t.ours));
        goals.atLeast(t.algorithm + " -> PGM, one core: speed-up over funpack alone",
                      speedup(t.funpackOne, t.oursOne), 1, why(t.funpackOne, t.oursOne));
    }

    // Pictures of physical values: at least 5x each peer, and a peak of at
    // most 1.5 times the page as floats (the page itself and little more).
    if (!r.physicalSkipped.empty()) {
        goals.atLeast("float32 zscale PNG: speed-up over each peer", NAN, 5, r.physicalSkipped);
        goals.atMost("float32 zscale PNG: peak over the page as floats", NAN, 1.5, r.physicalSkipped);
    }
    for (const Results::Physical& p : r.physical) {
        const std::string page = "float32 zscale PNG, " + p.page;
        goals.atLeast(page + ": speed-up over fitspng", speedup(p.fitspng, p.ours), 5,
                      why(p.fitspng, p.ours));
        goals.atLeast(page + ": speed-up over astropy + Pillow", speedup(p.astropy, p.ours), 5,
                      why(p.astropy, p.ours));
        goals.atMost(page + ": peak over the page as floats",
                     p.ours.ok ? double(p.ours.peakKb) * 1024.0 / p.floatBytes : NAN, 1.5,
                     p.ours.failure.empty() ? std::string() : "ours failed (its row says why)");
    }

    // A camera frame to an 8-bit colour PNG: at least 5x the peer. Ours at
    // 16 bits has no peer (Pillow writes 8-bit RGB only) and no goal.
    if (o.wanted("bayer"))
        goals.atLeast("RGGB 16-bit zscale RGB PNG: speed-up over astropy + Pillow",
                      speedup(r.bayer.astropy, r.bayer.ours), 5,
                      r.bayerSkipped.empty() ? why(r.bayer.astropy, r.bayer.ours) : r.bayerSkipped);

    // A fresh load's tail: its 95th percentile against its median, and that
    // ratio against the floor's, whose tail is the machine's own.
    for (const Results::Loads& l : r.loads) {
        const std::string depth = std::to_string(l.bits) + "-bit fresh loads";
        const double tail = l.ours.p95 / l.ours.median;
        goals.atMost(depth + ": p95 / median", tail, 1.25);
        goals.atMost(depth + ": p95 / median over the floor's", tail / (l.floor.p95 / l.floor.median), 1.25);
    }
}

}  // namespace convbench
