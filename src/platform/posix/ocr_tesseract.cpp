#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <stdexcept>

#include "platform/ocr.h"

namespace qm::platform {

namespace {

constexpr const char* LANGUAGES = "chi_sim+eng";

class TesseractEngine final : public OcrEngine {
  public:
    ~TesseractEngine() override {
        if (api_) {
            api_->End();
        }
    }

    std::vector<OcrLine> recognize(const RgbImage& image) override {
        if (image.width <= 0 || image.height <= 0) {
            return {};
        }
        // The engine's parallel parts take only the cores that are idle (this thread's
        // setting): asking for every core of a busy machine made a read three to four times
        // slower, and a read every few seconds should leave the user's work alone.
        omp_set_dynamic(1);
        tesseract::TessBaseAPI& api = loaded();
        api.SetImage(image.pixels.data(), image.width, image.height, 3, image.width * 3);
        // Screen pixels; without a resolution the engine guesses and warns on every image.
        api.SetSourceResolution(96);
        if (api.Recognize(nullptr) != 0) {
            api.Clear();
            throw std::runtime_error("文字识别失败");
        }
        std::vector<OcrLine> lines;
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        if (it) {
            do {
                if (it->Empty(tesseract::RIL_TEXTLINE)) {
                    continue;
                }
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!text ||
                    !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) {
                    continue;
                }
                std::string line(text.get());
                while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
                    line.pop_back();
                }
                OcrLine out;
                out.corners = {OcrPoint{double(left), double(top)},
                               OcrPoint{double(right), double(top)},
                               OcrPoint{double(right), double(bottom)},
                               OcrPoint{double(left), double(bottom)}};
                out.text = tidy_recognized_line(line);
                out.score = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0;
                lines.push_back(std::move(out));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api.Clear();
        return lines;
    }

  private:
    // The language data takes tens of megabytes; it is read when the first image comes.
    tesseract::TessBaseAPI& loaded() {
        if (!api_) {
            auto api = std::make_unique<tesseract::TessBaseAPI>();
            if (api->Init(nullptr, LANGUAGES, tesseract::OEM_LSTM_ONLY) != 0) {
                throw std::runtime_error(
                    "无法加载文字识别引擎：缺少简体中文和英文识别数据（chi_sim、eng）");
            }
            api->SetPageSegMode(tesseract::PSM_AUTO);
            api_ = std::move(api);
        }
        return *api_;
    }

    std::unique_ptr<tesseract::TessBaseAPI> api_;
};

}  // namespace

std::unique_ptr<OcrEngine> make_ocr_engine() {
    return std::make_unique<TesseractEngine>();
}

}  // namespace qm::platform
