/*
 * Holds the interface texts of every language and turns a key into the text to show. TEXTS builds
 * the language table once, on its first call, as a function-local static, and every later call
 * returns the same table. lookup_text chooses a language map, falls back to the default language
 * and then to the key itself, and passes whatever it found through fill_placeholders. system_text
 * looks a key up in SYSTEM_TEXTS and picks the Windows or the other wording. The table and
 * SYSTEM_TEXTS are only read after they are built.
 */
#include "app/texts.h"

namespace qm::app {

// C++ makes the construction of this static happen once, even when the first calls come from
// several threads; callers keep a reference to it for the rest of the program.
const TextTable& TEXTS() {
    // The header's rule that every language has the same keys is kept by hand: a key left out of
    // one block does not fail, because lookup_text then shows the zh-CN text for it.
    static const TextTable table{
        {"zh-CN",
         {
             {"online", "在线"},
             {"workspace", "远程工作台"},
             {"computer_online", "电脑在线"},
             {"restart", "重启"},
             {"chinese", "中文模式"},
             {"translation", "内容翻译"},
             {"config", "Codex 配置"},
             {"extensions", "扩展能力"},
             {"enabled", "已开启"},
             {"on_demand", "按需使用"},
             {"click_setup", "点击设置"},
             {"view_details", "查看详情"},
             {"projects", "项目"},
             {"fold_hint", "默认折叠，点击项目名称可展开"},
             {"new_project", "新建项目"},
             {"refresh", "刷新"},
             {"task", "安排工作"},
             {"choose_project", "选择项目"},
             {"run", "运行任务"},
             {"recent", "最近任务"},
             {"stop_task", "停止当前任务"},
         }},
        {"en",
         {
             {"online", "Online"},
             {"workspace", "Remote workspace"},
             {"computer_online", "Computer online"},
             {"restart", "Restart"},
             {"chinese", "Chinese mode"},
             {"translation", "Translate"},
             {"config", "Codex config"},
             {"extensions", "Extensions"},
             {"enabled", "Enabled"},
             {"on_demand", "On demand"},
             {"click_setup", "Set up"},
             {"view_details", "Open"},
             {"projects", "Projects"},
             {"fold_hint", "Collapsed by default; click to expand"},
             {"new_project", "New project"},
             {"refresh", "Refresh"},
             {"task", "New task"},
             {"choose_project", "Choose folder"},
             {"run", "Run"},
             {"recent", "Recent tasks"},
             {"stop_task", "Stop task"},
         }},
        {"fr",
         {
             {"online", "En ligne"},
             {"workspace", "Espace de travail"},
             {"computer_online", "Ordinateur en ligne"},
             {"restart", "Redémarrer"},
             {"chinese", "Mode chinois"},
             {"translation", "Traduction"},
             {"config", "Configuration Codex"},
             {"extensions", "Extensions"},
             {"enabled", "Activé"},
             {"on_demand", "À la demande"},
             {"click_setup", "Configurer"},
             {"view_details", "Ouvrir"},
             {"projects", "Projets"},
             {"fold_hint", "Replié par défaut; cliquez pour ouvrir"},
             {"new_project", "Nouveau projet"},
             {"refresh", "Actualiser"},
             {"task", "Nouvelle tâche"},
             {"choose_project", "Choisir dossier"},
             {"run", "Exécuter"},
             {"recent", "Tâches récentes"},
             {"stop_task", "Arrêter"},
         }},
        {"ru",
         {
             {"online", "Онлайн"},
             {"workspace", "Удалённая работа"},
             {"computer_online", "Компьютер онлайн"},
             {"restart", "Перезапуск"},
             {"chinese", "Китайский режим"},
             {"translation", "Перевод"},
             {"config", "Настройка Codex"},
             {"extensions", "Расширения"},
             {"enabled", "Включено"},
             {"on_demand", "По запросу"},
             {"click_setup", "Настроить"},
             {"view_details", "Открыть"},
             {"projects", "Проекты"},
             {"fold_hint", "Свернуто по умолчанию"},
             {"new_project", "Новый проект"},
             {"refresh", "Обновить"},
             {"task", "Новая задача"},
             {"choose_project", "Выбрать папку"},
             {"run", "Запустить"},
             {"recent", "Недавние задачи"},
             {"stop_task", "Остановить"},
         }},
        {"ja",
         {
             {"online", "オンライン"},
             {"workspace", "リモート作業台"},
             {"computer_online", "PC オンライン"},
             {"restart", "再起動"},
             {"chinese", "中国語モード"},
             {"translation", "翻訳"},
             {"config", "Codex 設定"},
             {"extensions", "拡張機能"},
             {"enabled", "有効"},
             {"on_demand", "必要時"},
             {"click_setup", "設定"},
             {"view_details", "開く"},
             {"projects", "プロジェクト"},
             {"fold_hint", "初期状態は折りたたみ"},
             {"new_project", "新規プロジェクト"},
             {"refresh", "更新"},
             {"task", "新しいタスク"},
             {"choose_project", "フォルダー選択"},
             {"run", "実行"},
             {"recent", "最近のタスク"},
             {"stop_task", "停止"},
         }},
        {"vi",
         {
             {"online", "Trực tuyến"},
             {"workspace", "Bàn làm việc từ xa"},
             {"computer_online", "Máy tính trực tuyến"},
             {"restart", "Khởi động lại"},
             {"chinese", "Chế độ tiếng Trung"},
             {"translation", "Dịch nội dung"},
             {"config", "Cấu hình Codex"},
             {"extensions", "Tiện ích"},
             {"enabled", "Đã bật"},
             {"on_demand", "Khi cần"},
             {"click_setup", "Thiết lập"},
             {"view_details", "Mở"},
             {"projects", "Dự án"},
             {"fold_hint", "Mặc định thu gọn"},
             {"new_project", "Dự án mới"},
             {"refresh", "Làm mới"},
             {"task", "Giao việc"},
             {"choose_project", "Chọn thư mục"},
             {"run", "Chạy"},
             {"recent", "Tác vụ gần đây"},
             {"stop_task", "Dừng tác vụ"},
         }},
    };
    return table;
}

// Copies the text and replaces each complete "{name}" span whose name is in `values`; the rest of
// the text is copied unchanged.
std::string fill_placeholders(std::string_view text, const TextValues& values) {
    // With no values nothing can be replaced, so the text is returned as it is, braces included.
    if (values.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Example: "a{x}b{y" with x = "1" appends "a" and "1", then finds "{y" with no closing brace,
    // stops, and appends the rest as it is, giving "a1b{y".
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            break;
        }
        // The search for the closing brace starts after the opening one, so "{a{b}" gives the name
        // "a{b", which is looked up as written.
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        out.append(text.substr(pos, open - pos));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        if (auto it = values.find(name); it != values.end()) {
            out.append(it->second);
        } else {
            // An unknown name is copied back with its braces, so a missing value shows up in the
            // text instead of vanishing.
            out.append(text.substr(open, close - open + 1));
        }
        // The scan goes on in the source text and never reads what it has appended, so a value
        // that contains braces is inserted as it is and is not filled again.
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// The text always comes from the table that is passed in; TEXTS is used only by callers, so tests
// can pass a smaller table.
std::string lookup_text(const TextTable& table, std::string_view language, std::string_view key,
                        const TextValues& values) {
    auto chosen = table.find(language);
    // An unknown language code is treated as the default language, not as an empty map.
    if (chosen == table.end()) {
        chosen = table.find(DEFAULT_LANGUAGE);
    }
    const std::string* found = nullptr;
    if (chosen != table.end()) {
        if (auto it = chosen->second.find(key); it != chosen->second.end()) {
            found = &it->second;
        }
    }
    // A key that the chosen language lacks is looked up again in the default language.
    if (!found) {
        if (auto fallback = table.find(DEFAULT_LANGUAGE); fallback != table.end()) {
            if (auto it = fallback->second.find(key); it != fallback->second.end()) {
                found = &it->second;
            }
        }
    }
    // The found text is a view into the table, which outlives this call; when nothing is found the
    // key itself is filled and returned.
    return fill_placeholders(found ? std::string_view(*found) : key, values);
}

// A linear scan of the two-entry array; when the key is not there the returned view is the
// caller's own `key`, so it is valid only as long as the caller's string is.
std::string_view system_text(std::string_view key, SystemFamily system) {
    for (const SystemText& entry : SYSTEM_TEXTS) {
        if (entry.key == key) {
            return system == SystemFamily::windows ? entry.windows : entry.other;
        }
    }
    return key;
}

}  // namespace qm::app
