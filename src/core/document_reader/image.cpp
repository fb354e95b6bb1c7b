#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/document_reader/readers.h"
#include "core/text.h"

namespace qm::document {

namespace {

// Larger pictures are refused before decoding: a small compressed file can claim a huge
// canvas. 8000 x 8000 covers photos and screenshots of several screens.
constexpr long long kMaxPixels = 64LL * 1000 * 1000;

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};

// Initialising an engine loads the language data (tens of MB), so engines are made on first
// use and kept for later reads; one engine serves one read at a time.
class EnginePool;
EnginePool& engines();

class EnginePool {
  public:
    std::unique_ptr<tesseract::TessBaseAPI> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto engine = std::move(idle_.back());
                idle_.pop_back();
                return engine;
            }
        }
        auto engine = std::make_unique<tesseract::TessBaseAPI>();
        if (engine->Init(nullptr, "chi_sim+eng") != 0) {
            throw std::runtime_error("图片文字识别组件没有安装完整，无法识别图片");
        }
        // Chinese text comes out without blanks between the characters.
        engine->SetVariable("preserve_interword_spaces", "1");
        // The engines must go before the engine library's own caches, which it sets up in
        // the first Init and tears down at exit: an exit handler registered after that runs
        // first.
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit([] { engines().clear(); }); });
        return engine;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }

    void give_back(std::unique_ptr<tesseract::TessBaseAPI> engine) {
        engine->Clear();
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(engine));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_;
};

}  // namespace

namespace {
EnginePool& engines() {
    static EnginePool pool;
    return pool;
}
}  // namespace

void read_image(std::string_view bytes, TextLimiter& out) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });

    const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
    if (pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bps, &spp, &colormap) !=
            0 ||
        width <= 0 || height <= 0) {
        throw std::runtime_error("无法识别这张图片，文件可能已损坏");
    }
    if (static_cast<long long>(width) * height > kMaxPixels) {
        throw std::runtime_error("图片尺寸过大，请先缩小后再读取");
    }
    std::unique_ptr<Pix, PixDeleter> pix(pixReadMem(data, bytes.size()));
    if (!pix) {
        throw std::runtime_error("无法识别这张图片，文件可能已损坏");
    }

    auto engine = engines().take();
    struct Return {
        std::unique_ptr<tesseract::TessBaseAPI>& engine;
        ~Return() { engines().give_back(std::move(engine)); }
    } give_back{engine};

    engine->SetImage(pix.get());
    if (engine->Recognize(nullptr) != 0) {
        throw std::runtime_error("图片文字识别失败");
    }
    std::unique_ptr<tesseract::ResultIterator> it(engine->GetIterator());
    if (!it) {
        return;
    }
    bool first = true;
    do {
        std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!line) {
            continue;
        }
        if (!first) {
            out.append(U'\n');
        }
        first = false;
        // The engine ends each line with a line feed of its own.
        std::string_view text = line.get();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        out.append(text);
    } while (!out.full() && it->Next(tesseract::RIL_TEXTLINE));
}

}  // namespace qm::document
