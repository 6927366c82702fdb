// FITS files as CFITSIO reads them, for the tests' independent checks:
// every HDU's kind and axes, and the stored samples (BSCALE and BZERO not
// applied) of the first plane of each 8-, 16- and 32-bit image.
#pragma once

#include <fitsio.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct CfitsioHdu {
    int type = IMAGE_HDU;        // IMAGE_HDU, ASCII_TBL or BINARY_TBL, as CFITSIO classes it
    std::string xtension;        // the XTENSION value; empty for the primary HDU
    bool extend = false;         // EXTEND = T
    int bitpix = 0;              // image HDUs only
    int naxis = 0;               // image HDUs only
    std::array<long, 9> axes{};  // NAXIS1..NAXIS9, 0 where absent

    long width() const { return naxis >= 1 ? axes[0] : 0; }
    long height() const { return naxis >= 2 ? axes[1] : (naxis == 1 ? 1 : 0); }
    // The first plane, first stored row first; empty unless read.
    std::vector<std::int64_t> samples;
};

struct CfitsioFile {
    int status = 0;  // CFITSIO's: nonzero when the open or any later read failed
    std::vector<CfitsioHdu> hdus;
};

enum class CfitsioSamples { kRead, kSkip };

// The first hduCount HDUs of the file (all by default), in order. The
// reading stops at CFITSIO's first failure, keeping the HDUs read before it.
inline CfitsioFile readWithCfitsio(const std::string& path, CfitsioSamples samples = CfitsioSamples::kRead,
                                   int hduCount = INT_MAX) {
    CfitsioFile file;
    int& status = file.status;
    fitsfile* f = nullptr;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return file;
    int count = 0;
    fits_get_num_hdus(f, &count, &status);
    for (int number = 1; number <= count && number <= hduCount && status == 0; ++number) {
        CfitsioHdu hdu;
        fits_movabs_hdu(f, number, &hdu.type, &status);
        char value[FLEN_VALUE] = {};
        int keyStatus = 0;
        if (number > 1 && fits_read_key(f, TSTRING, "XTENSION", value, nullptr, &keyStatus) == 0)
            hdu.xtension = value;
        int extend = 0;
        keyStatus = 0;
        if (fits_read_key(f, TLOGICAL, "EXTEND", &extend, nullptr, &keyStatus) == 0) hdu.extend = extend != 0;
        if (hdu.type == IMAGE_HDU && status == 0) {
            fits_get_img_param(f, int(hdu.axes.size()), &hdu.bitpix, &hdu.naxis, hdu.axes.data(), &status);
            const long long values = static_cast<long long>(hdu.width()) * hdu.height();
            const bool depth = hdu.bitpix == BYTE_IMG || hdu.bitpix == SHORT_IMG || hdu.bitpix == LONG_IMG;
            if (samples == CfitsioSamples::kRead && depth && values > 0 && status == 0) {
                fits_set_bscale(f, 1.0, 0.0, &status);
                std::vector<long long> read(static_cast<std::size_t>(values));
                int anyNull = 0;
                fits_read_img(f, TLONGLONG, 1, values, nullptr, read.data(), &anyNull, &status);
                hdu.samples.assign(read.begin(), read.end());
            }
        }
        file.hdus.push_back(std::move(hdu));
    }
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    return file;
}

}  // namespace support
