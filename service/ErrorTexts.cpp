// The system's error texts in Russian.
#include "ErrorTexts.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <locale.h>
#include <map>

namespace control {

namespace {

struct Known {
    int Error;
    const char* Text;
};

// The errors a relay, a name look-up or a control socket meet, with the wording of glibc's Russian messages.
constexpr Known SystemTexts[] = {
    {ECONNREFUSED, "В соединении отказано"},
    {ETIMEDOUT, "Время ожидания соединения истекло"},
    {EHOSTUNREACH, "Нет маршрута до узла"},
    {ENETUNREACH, "Сеть недоступна"},
    {ENETDOWN, "Сеть не работает"},
    {EHOSTDOWN, "Узел не работает"},
    {ECONNRESET, "Соединение сброшено другой стороной"},
    {ECONNABORTED, "Соединение прервано"},
    {ENOTCONN, "Сокет не подключён"},
    {EPIPE, "Обрыв канала"},
    {EADDRINUSE, "Адрес уже используется"},
    {EADDRNOTAVAIL, "Невозможно назначить запрошенный адрес"},
    {EAFNOSUPPORT, "Семейство адресов не поддерживается протоколом"},
    {EACCES, "Отказано в доступе"},
    {EPERM, "Операция не позволена"},
    {EMFILE, "Слишком много открытых файлов"},
    {ENFILE, "Слишком много открытых файлов в системе"},
    {ENOBUFS, "Нет свободного места в буфере"},
    {ENOMEM, "Не удалось выделить память"},
    {EAGAIN, "Ресурс временно недоступен"},
    {EINVAL, "Недопустимый аргумент"},
    {ENOENT, "Нет такого файла или каталога"},
    {ENOTDIR, "Это не каталог"},
    {EISDIR, "Это каталог"},
    {EEXIST, "Файл существует"},
    {ENOSPC, "На устройстве не осталось свободного места"},
    {EDQUOT, "Превышена дисковая квота"},
    {EROFS, "Файловая система доступна только для чтения"},
    {EIO, "Ошибка ввода-вывода"},
    {ENAMETOOLONG, "Слишком длинное имя файла"},
    {ELOOP, "Слишком много уровней символьных ссылок"},
};

constexpr Known LookupTexts[] = {
    {EAI_NONAME, "Имя или служба не известны"},
    {EAI_AGAIN, "Временный сбой при разрешении имени"},
    {EAI_FAIL, "Неустранимый сбой при разрешении имени"},
    {EAI_NODATA, "Для имени узла нет адреса"},
    {EAI_ADDRFAMILY, "Для имени узла нет адреса в этом семействе адресов"},
    {EAI_FAMILY, "Семейство адресов не поддерживается"},
    {EAI_MEMORY, "Не удалось выделить память"},
    {EAI_SERVICE, "Служба не поддерживается для этого типа сокета"},
    {EAI_SYSTEM, "Системная ошибка"},
};

// gai_strerror's text under the C locale, as the relay words a failed look-up whatever the user's locale.
std::string EnglishLookupText(int error) {
    static const locale_t english = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = ::uselocale(english);
    std::string text = ::gai_strerror(error);
    ::uselocale(previous);
    return text;
}

// English texts as the C library gives them (strerrordesc_np ignores the locale), to their Russian.
const std::map<std::string, std::string, std::less<>>& Table() {
    static const std::map<std::string, std::string, std::less<>> table = [] {
        std::map<std::string, std::string, std::less<>> t;
        for (const Known& k : SystemTexts)
            if (const char* english = ::strerrordesc_np(k.Error)) t.emplace(english, k.Text);
        for (const Known& k : LookupTexts) t.emplace(EnglishLookupText(k.Error), k.Text);
        return t;
    }();
    return table;
}

std::string Translated(std::string_view text) {
    const auto& table = Table();
    if (auto it = table.find(text); it != table.end()) return it->second;
    return std::string(text);
}

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

}  // namespace

std::string SystemErrorText(int error) {
    for (const Known& k : SystemTexts)
        if (k.Error == error) return k.Text;
    const char* english = ::strerrordesc_np(error);
    return english ? english : "ошибка " + std::to_string(error);
}

std::string RussianErrorText(std::string_view text) {
    const auto& table = Table();
    if (table.count(text)) return Translated(text);
    const std::string_view::size_type colon = text.rfind(": ");
    if (colon == std::string_view::npos) return std::string(text);
    std::string_view head = text.substr(0, colon);
    const std::string_view tail = text.substr(colon + 2);
    if (!table.count(tail)) return std::string(text);
    constexpr std::string_view bind = "Could not bind socket to port ";
    constexpr std::string_view resolve = "Could not resolve host ";
    if (StartsWith(head, bind)) return "Не удалось занять порт " + std::string(head.substr(bind.size())) + ": " + Translated(tail);
    if (StartsWith(head, resolve)) return "Не удалось найти узел " + std::string(head.substr(resolve.size())) + ": " + Translated(tail);
    return std::string(head) + ": " + Translated(tail);
}

}  // namespace control
