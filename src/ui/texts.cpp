/*
 * Holds the interface wording in five languages and the small helpers that turn a stored text into
 * what the screen shows. One builder function per language returns a complete record, and tables()
 * gathers the records under their language codes on the first call. Lookups go through textsOf(),
 * which L() calls with the session's current language, and they return references into that one
 * map rather than copies. fill() then puts a value into a text's placeholder, and mb() formats a
 * byte count as a number with the decimal mark of the given language. A language code has to be
 * spelled the same in tables(), langOrder and langNames, because nothing here checks the three
 * against each other.
 */
#include "texts.h"

#include "config.h"
#include "session.h"

namespace tarvik {

namespace {

// The product web page as the error text shows it: host and path, no scheme.
// Built from the build setting, not from `settings`, so that it never waits
// for another file's initialisation.
std::string webAddress() {
  // A view is enough here, since cutting the front off only moves its start; the characters are
  // copied once, at the return.
  std::string_view url = config::kWebPage;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url);
}

// Designated initialisers must follow the order in which Texts declares its fields, so a new field
// goes to the same place in all five builders. One that is left out still compiles and shows up as
// an empty string.
Texts russian() {
  // Captions are quoted inside other texts: SameText names the Reinstall button, while ErrNet,
  // ErrHash, ErrInstall and ClosePremiereText name Retry. Renaming a button means changing those
  // sentences too, or they point to a caption that is not on the screen. ErrSig has the web
  // address joined in while the record is built, so it has no "%s" left for a caller to fill.
  return {
      .Name = "Tarvik Edit",
      .Title = "Установка Tarvik Edit",
      .Checking = "Проверяю последнюю версию…",
      .CheckingSub = "Это займёт пару секунд.",
      .CheckingSlow = "Сервер отвечает медленно. Жду уже %s с.",
      .Install = "Установить",
      .Update = "Обновить",
      .Reinstall = "Переустановить",
      .Cancel = "Отмена",
      .Close = "Закрыть",
      .Done = "Готово",
      .Retry = "Повторить",
      .Lang = "Язык: Русский",
      .WelcomeMain = "Tarvik Edit %s для Premiere Pro",
      .WelcomeText = "Синхронизация, SceneHop, паузы, звук, субтитры на казахском и русском, нарезки "
                     "и проверка перед сдачей.",
      .Requires = "Нужен Premiere Pro 2022 или новее на Windows",
      .Size = "Скачается ≈ %s МБ.",
      .NoAdmin = "Права администратора не нужны.",
      .UpdateMain = "Обновить Tarvik Edit до %s",
      .UpdateText = "Сейчас стоит версия %s. Настройки и вход в аккаунт сохранятся.",
      .SameMain = "У вас уже последняя версия %s",
      .SameText = "Ничего делать не нужно. «Переустановить» — если плагин работает с ошибками.",
      .Working = "Устанавливаю…",
      .Downloading = "Скачиваю %s",
      .Plugin = "плагин",
      .FFmpeg = "ffmpeg (обработка звука и видео)",
      .Installing = "Устанавливаю файлы…",
      .Of = "из",
      .MB = "МБ",
      .Speed = "%s МБ/с",
      .TimeLeft = "осталось около %s",
      .Retrying = "Связь прервалась; повторю через %s с",
      .Stalled = "Данные не приходят уже %s с; жду",
      .TryingOther = "Сервер %s не отвечает; пробую другой",
      .DoneMain = "Готово!",
      .DoneText = "Откройте Premiere Pro → меню «Окно» → «Расширения» → Tarvik Edit.",
      .DoneUpdates = "Дальше обновления приходят прямо в плагине.",
      .OpenGuide = "Открыть короткую инструкцию",
      .ClosePremiere = "Закройте Premiere Pro",
      .ClosePremiereText = "Сохраните проекты, закройте Premiere Pro и нажмите «Повторить».",
      .ErrMain = "Не получилось установить",
      .ErrNet = "Нет связи с интернетом или сервер недоступен. Проверьте интернет и нажмите "
                "«Повторить».",
      .ErrSig =
          "Подпись версии не сходится — установка остановлена. Скачайте установщик заново с " + webAddress() + ".",
      .ErrHash = "Файл скачался с ошибкой. Нажмите «Повторить».",
      .ErrInstall = "Не удалось записать файлы плагина: %s\n\nЗакройте Premiere Pro и папку плагина "
                    "в Проводнике и нажмите «Повторить».",
      .Details = "Подробности",
      .HideDetails = "Скрыть подробности",
      .LogFile = "Журнал установки: %s",
      .UnMain = "Удалить Tarvik Edit?",
      .UnText = "Плагин пропадёт из Premiere Pro. Настройки, расшифровки и логи в папке «tarvikEdit» "
                "останутся.",
      .UnDone = "Tarvik Edit удалён.",
      .UnBtn = "Удалить",
      .TestChannel = "Тестовая версия",
  };
}

// The address stands in the middle of the ErrSig sentence here, not at its end as in Russian. That
// is why every builder joins webAddress() in itself instead of sharing one common ending.
Texts kazakh() {
  // Inflected endings go on the noun after the placeholder ("%s нұсқасына"), so a version number
  // can be inserted as it is. Of is a bare "/" rather than a word, unlike the Russian and English
  // records.
  return {
      .Name = "Tarvik Edit",
      .Title = "Tarvik Edit орнату",
      .Checking = "Соңғы нұсқаны тексеріп жатырмын…",
      .CheckingSub = "Бұл бір-екі секундқа созылады.",
      .CheckingSlow = "Сервер баяу жауап беріп жатыр. Күтіп жатырмын: %s с.",
      .Install = "Орнату",
      .Update = "Жаңарту",
      .Reinstall = "Қайта орнату",
      .Cancel = "Бас тарту",
      .Close = "Жабу",
      .Done = "Дайын",
      .Retry = "Қайталау",
      .Lang = "Тіл: Қазақша",
      .WelcomeMain = "Premiere Pro үшін Tarvik Edit %s",
      .WelcomeText = "Синхрондау, SceneHop, үзілістерді алып тастау, дыбысты тазарту, қазақша және "
                     "орысша субтитрлер, қысқа клиптер және тапсыру алдындағы тексеру.",
      .Requires = "Windows жүйесінде Premiere Pro 2022 немесе одан жаңа нұсқасы қажет",
      .Size = "≈ %s МБ жүктеледі.",
      .NoAdmin = "Әкімші құқықтары қажет емес.",
      .UpdateMain = "Tarvik Edit-ті %s нұсқасына жаңарту",
      .UpdateText = "Қазір %s нұсқасы орнатылған. Баптауларыңыз бен аккаунтқа кіру сақталады.",
      .SameMain = "Сізде соңғы нұсқа тұр: %s",
      .SameText = "Ештеңе істеудің қажеті жоқ. Плагин дұрыс жұмыс істемесе, «Қайта орнату» "
                  "батырмасын басыңыз.",
      .Working = "Орнатып жатырмын…",
      .Downloading = "Жүктеп жатырмын: %s",
      .Plugin = "плагин",
      .FFmpeg = "ffmpeg (дыбыс пен бейнені өңдеу)",
      .Installing = "Файлдарды орнатып жатырмын…",
      .Of = "/",
      .MB = "МБ",
      .Speed = "%s МБ/с",
      .TimeLeft = "шамамен %s қалды",
      .Retrying = "Байланыс үзілді; %s с кейін қайталаймын",
      .Stalled = "Деректер %s с бойы келмей тұр; күтіп жатырмын",
      .TryingOther = "%s сервері жауап бермейді; басқасын байқап көремін",
      .DoneMain = "Бәрі дайын!",
      .DoneText = "Premiere Pro ашыңыз → «Окно / Window» мәзірі → «Расширения / Extensions» → "
                  "Tarvik Edit.",
      .DoneUpdates = "Бұдан былай жаңартулар тікелей плагиннің ішінде келеді.",
      .OpenGuide = "Қысқаша нұсқаулықты ашу",
      .ClosePremiere = "Premiere Pro бағдарламасын жабыңыз",
      .ClosePremiereText = "Жобаларыңызды сақтаңыз, Premiere Pro бағдарламасын жабыңыз және "
                           "«Қайталау» батырмасын басыңыз.",
      .ErrMain = "Орнату сәтсіз аяқталды",
      .ErrNet = "Интернет байланысы жоқ немесе сервер қолжетімсіз. Байланысты тексеріп, «Қайталау» "
                "батырмасын басыңыз.",
      .ErrSig = "Нұсқаның қолтаңбасы сәйкес келмейді — орнату тоқтатылды. Орнатқышты " + webAddress() +
                " сайтынан қайта жүктеңіз.",
      .ErrHash = "Файл қатемен жүктелді. «Қайталау» батырмасын басыңыз.",
      .ErrInstall = "Плагин файлдарын жазу мүмкін болмады: %s\n\nPremiere Pro бағдарламасын және "
                    "Explorer-де ашық тұрған плагин қалтасын жабыңыз, содан кейін «Қайталау» "
                    "батырмасын басыңыз.",
      .Details = "Толық ақпарат",
      .HideDetails = "Толық ақпаратты жасыру",
      .LogFile = "Орнату журналы: %s",
      .UnMain = "Tarvik Edit жойылсын ба?",
      .UnText = "Плагин Premiere Pro бағдарламасынан жойылады. «tarvikEdit» қалтасындағы "
                "баптаулар, транскрипттер мен журналдар сақталады.",
      .UnDone = "Tarvik Edit жойылды.",
      .UnBtn = "Жою",
      .TestChannel = "Сынақ нұсқасы",
  };
}

// Adjacent literals are merged before the + is applied, so a long sentence can be split over
// several lines, but the space between two pieces has to be written inside one of them.
Texts english() {
  // Button names are quoted with “ ” here and with « » in the other four languages. The "MB" units
  // belong with the decimal point that mb() writes for the code "en"; the other languages get a
  // comma.
  return {
      .Name = "Tarvik Edit",
      .Title = "Tarvik Edit Setup",
      .Checking = "Checking for the latest version…",
      .CheckingSub = "This takes a couple of seconds.",
      .CheckingSlow = "The server is slow to answer. Waiting for %s s.",
      .Install = "Install",
      .Update = "Update",
      .Reinstall = "Reinstall",
      .Cancel = "Cancel",
      .Close = "Close",
      .Done = "Done",
      .Retry = "Retry",
      .Lang = "Language: English",
      .WelcomeMain = "Tarvik Edit %s for Premiere Pro",
      .WelcomeText = "Sync, SceneHop, pause removal, audio cleanup, Kazakh and Russian subtitles, "
                     "short clips and pre-delivery checks.",
      .Requires = "Requires Premiere Pro 2022 or later on Windows",
      .Size = "Download size ≈ %s MB.",
      .NoAdmin = "No administrator rights needed.",
      .UpdateMain = "Update Tarvik Edit to %s",
      .UpdateText = "Version %s is installed now. Your settings and sign-in will be kept.",
      .SameMain = "You already have the latest version, %s",
      .SameText = "Nothing to do. Use “Reinstall” if the plugin isn't working properly.",
      .Working = "Installing…",
      .Downloading = "Downloading %s",
      .Plugin = "plugin",
      .FFmpeg = "ffmpeg (audio and video processing)",
      .Installing = "Installing files…",
      .Of = "of",
      .MB = "MB",
      .Speed = "%s MB/s",
      .TimeLeft = "about %s left",
      .Retrying = "Connection lost; trying again in %s s",
      .Stalled = "No data for %s s; still waiting",
      .TryingOther = "The server %s does not answer; trying another",
      .DoneMain = "All set!",
      .DoneText = "Open Premiere Pro → Window menu → Extensions → Tarvik Edit.",
      .DoneUpdates = "From now on, updates arrive right inside the plugin.",
      .OpenGuide = "Open the quick guide",
      .ClosePremiere = "Close Premiere Pro",
      .ClosePremiereText = "Save your projects, close Premiere Pro and click “Retry”.",
      .ErrMain = "Installation failed",
      .ErrNet = "No internet connection or the server is unavailable. Check your connection and "
                "click “Retry”.",
      .ErrSig = "The version signature doesn't match — installation stopped. Download the "
                "installer again from " +
                webAddress() + ".",
      .ErrHash = "A file was downloaded with errors. Click “Retry”.",
      .ErrInstall = "Couldn't write the plugin files: %s\n\nClose Premiere Pro and the plugin "
                    "folder in Explorer, then click “Retry”.",
      .Details = "Details",
      .HideDetails = "Hide details",
      .LogFile = "Setup log: %s",
      .UnMain = "Uninstall Tarvik Edit?",
      .UnText = "The plugin will be removed from Premiere Pro. Settings, transcripts and logs in "
                "the “tarvikEdit” folder will stay.",
      .UnDone = "Tarvik Edit has been removed.",
      .UnBtn = "Uninstall",
      .TestChannel = "Test version",
  };
}

// Latin script: o‘ and g‘ take U+2018, the sign before a suffix is U+2019.
Texts uzbek() {
  // The apostrophes matter in the quoted captions as well: «Qayta o‘rnatish» in SameText has to
  // match Reinstall character for character, U+2018 included. Units are in Latin letters ("MB"),
  // yet the decimal mark is still a comma, because mb() makes an exception for "en" alone.
  return {
      .Name = "Tarvik Edit",
      .Title = "Tarvik Edit o‘rnatish",
      .Checking = "Eng so‘nggi versiya tekshirilmoqda…",
      .CheckingSub = "Bu bir-ikki soniya vaqt oladi.",
      .CheckingSlow = "Server sekin javob bermoqda. Kutilmoqda: %s s.",
      .Install = "O‘rnatish",
      .Update = "Yangilash",
      .Reinstall = "Qayta o‘rnatish",
      .Cancel = "Bekor qilish",
      .Close = "Yopish",
      .Done = "Tayyor",
      .Retry = "Qayta urinish",
      .Lang = "Til: O‘zbekcha",
      .WelcomeMain = "Premiere Pro uchun Tarvik Edit %s",
      .WelcomeText = "Sinxronlash, SceneHop, pauzalarni olib tashlash, ovozni tozalash, qozoq va "
                     "rus tillarida subtitrlar, qisqa kliplar va topshirishdan oldingi tekshiruvlar.",
      .Requires = "Windows tizimida Premiere Pro 2022 yoki undan yangiroq versiyasi kerak",
      .Size = "≈ %s MB yuklab olinadi.",
      .NoAdmin = "Administrator huquqlari kerak emas.",
      .UpdateMain = "Tarvik Edit’ni %s versiyasiga yangilash",
      .UpdateText = "Hozir %s versiyasi o‘rnatilgan. Sozlamalaringiz va hisobga kirish saqlanib "
                    "qoladi.",
      .SameMain = "Sizda eng so‘nggi versiya o‘rnatilgan: %s",
      .SameText = "Hech narsa qilish shart emas. Plagin to‘g‘ri ishlamasa, «Qayta o‘rnatish» "
                  "tugmasini bosing.",
      .Working = "O‘rnatilmoqda…",
      .Downloading = "Yuklab olinmoqda: %s",
      .Plugin = "plagin",
      .FFmpeg = "ffmpeg (audio va videoni qayta ishlash)",
      .Installing = "Fayllar o‘rnatilmoqda…",
      .Of = "/",
      .MB = "MB",
      .Speed = "%s MB/s",
      .TimeLeft = "taxminan %s qoldi",
      .Retrying = "Aloqa uzildi; %s s o‘tgach qayta uriniladi",
      .Stalled = "Ma’lumot %s s davomida kelmadi; kutilmoqda",
      .TryingOther = "%s serveri javob bermayapti; boshqasi sinab ko‘rilmoqda",
      .DoneMain = "Hammasi tayyor!",
      .DoneText = "Premiere Pro’ni oching → «Window» menyusi → «Extensions» → Tarvik Edit.",
      .DoneUpdates = "Bundan buyon yangilanishlar to‘g‘ridan-to‘g‘ri plagin ichida keladi.",
      .OpenGuide = "Qisqa qo‘llanmani ochish",
      .ClosePremiere = "Premiere Pro’ni yoping",
      .ClosePremiereText = "Loyihalaringizni saqlang, Premiere Pro’ni yoping va «Qayta urinish» "
                           "tugmasini bosing.",
      .ErrMain = "O‘rnatib bo‘lmadi",
      .ErrNet = "Internet aloqasi yo‘q yoki server javob bermayapti. Ulanishni tekshiring va «Qayta "
                "urinish» tugmasini bosing.",
      .ErrSig = "Versiya imzosi mos kelmadi — o‘rnatish to‘xtatildi. O‘rnatuvchini " + webAddress() +
                " saytidan qayta yuklab oling.",
      .ErrHash = "Fayl xatolik bilan yuklab olindi. «Qayta urinish» tugmasini bosing.",
      .ErrInstall = "Plagin fayllarini yozib bo‘lmadi: %s\n\nPremiere Pro’ni va Explorer’dagi "
                    "plagin papkasini yoping, so‘ng «Qayta urinish» tugmasini bosing.",
      .Details = "Tafsilotlar",
      .HideDetails = "Tafsilotlarni yashirish",
      .LogFile = "O‘rnatish jurnali: %s",
      .UnMain = "Tarvik Edit o‘chirilsinmi?",
      .UnText = "Plagin Premiere Pro’dan olib tashlanadi. «tarvikEdit» papkasidagi sozlamalar, "
                "transkriptlar va loglar saqlanib qoladi.",
      .UnDone = "Tarvik Edit o‘chirildi.",
      .UnBtn = "O‘chirish",
      .TestChannel = "Sinov versiyasi",
  };
}

// As in Kazakh and Uzbek, the value comes before the noun that carries the ending ("%s
// версиясына", "%s сервери"), and the same holds for the address in ErrSig, which is followed by
// "сайтынан".
Texts kyrgyz() {
  // DoneText gives the Premiere Pro menu names in both English and Russian, as the Kazakh record
  // does, so the path can be followed in either interface language.
  return {
      .Name = "Tarvik Edit",
      .Title = "Tarvik Edit орнотуу",
      .Checking = "Акыркы версия текшерилүүдө…",
      .CheckingSub = "Бул бир-эки секундга созулат.",
      .CheckingSlow = "Сервер жай жооп берип жатат. Күтүлүүдө: %s с.",
      .Install = "Орнотуу",
      .Update = "Жаңыртуу",
      .Reinstall = "Кайра орнотуу",
      .Cancel = "Жокко чыгаруу",
      .Close = "Жабуу",
      .Done = "Даяр",
      .Retry = "Кайталоо",
      .Lang = "Тил: Кыргызча",
      .WelcomeMain = "Premiere Pro үчүн Tarvik Edit %s",
      .WelcomeText = "Синхрондоо, SceneHop, паузаларды алып салуу, үндү тазалоо, казак жана орус "
                     "тилдериндеги субтитрлер, кыска клиптер жана тапшыруу алдындагы текшерүүлөр.",
      .Requires = "Windows тутумунда Premiere Pro 2022 же андан жаңыраак версиясы керек",
      .Size = "≈ %s МБ жүктөлөт.",
      .NoAdmin = "Администратордун укуктары керек эмес.",
      .UpdateMain = "Tarvik Edit’ти %s версиясына жаңыртуу",
      .UpdateText = "Азыр %s версиясы орнотулган. Жөндөөлөрүңүз жана аккаунтка кирүү сакталат.",
      .SameMain = "Сизде акыркы версия орнотулган: %s",
      .SameText = "Эч нерсе кылуунун кереги жок. Плагин туура иштебесе, «Кайра орнотуу» баскычын "
                  "басыңыз.",
      .Working = "Орнотулууда…",
      .Downloading = "Жүктөлүүдө: %s",
      .Plugin = "плагин",
      .FFmpeg = "ffmpeg (үн жана видеону иштетүү)",
      .Installing = "Файлдар орнотулууда…",
      .Of = "/",
      .MB = "МБ",
      .Speed = "%s МБ/с",
      .TimeLeft = "болжол менен %s калды",
      .Retrying = "Байланыш үзүлдү; %s с кийин кайра аракет кылынат",
      .Stalled = "Маалымат %s с бою келген жок; күтүлүүдө",
      .TryingOther = "%s сервери жооп бербей жатат; башкасын сынап көрөм",
      .DoneMain = "Баары даяр!",
      .DoneText = "Premiere Pro’ну ачыңыз → «Window / Окно» менюсу → «Extensions / Расширения» → "
                  "Tarvik Edit.",
      .DoneUpdates = "Мындан ары жаңыртуулар түздөн-түз плагиндин ичинде келет.",
      .OpenGuide = "Кыскача колдонмону ачуу",
      .ClosePremiere = "Premiere Pro’ну жабыңыз",
      .ClosePremiereText = "Долбоорлоруңузду сактап, Premiere Pro’ну жабыңыз жана «Кайталоо» "
                           "баскычын басыңыз.",
      .ErrMain = "Орнотуу ишке ашкан жок",
      .ErrNet = "Интернет байланышы жок же сервер жеткиликсиз. Байланышты текшерип, «Кайталоо» "
                "баскычын басыңыз.",
      .ErrSig = "Версиянын кол тамгасы дал келген жок — орнотуу токтотулду. Орноткучту " + webAddress() +
                " сайтынан кайра жүктөп алыңыз.",
      .ErrHash = "Файл ката менен жүктөлдү. «Кайталоо» баскычын басыңыз.",
      .ErrInstall = "Плагиндин файлдарын жазуу мүмкүн болгон жок: %s\n\nPremiere Pro’ну жана "
                    "Explorer’деги плагин папкасын жабыңыз, андан кийин «Кайталоо» баскычын "
                    "басыңыз.",
      .Details = "Толук маалымат",
      .HideDetails = "Толук маалыматты жашыруу",
      .LogFile = "Орнотуу журналы: %s",
      .UnMain = "Tarvik Edit өчүрүлсүнбү?",
      .UnText = "Плагин Premiere Pro’дон өчүрүлөт. «tarvikEdit» папкасындагы жөндөөлөр, "
                "транскрипттер жана логдор сакталып калат.",
      .UnDone = "Tarvik Edit өчүрүлдү.",
      .UnBtn = "Өчүрүү",
      .TestChannel = "Сыноо версиясы",
  };
}

// Built on first use, so L() works even from another file's static
// initialisation; the exported name refers to the same map.
const std::map<std::string, Texts>& tables() {
  // A function-local static is initialised once, on the first call, and C++ makes other threads
  // wait until that is finished. All five languages are built together, so switching language
  // later builds nothing. The map sorts by code (en, kk, ky, ru, uz), which is not the menu order;
  // that order comes from langOrder.
  static const std::map<std::string, Texts> all = {
      {"ru", russian()}, {"kk", kazakh()}, {"en", english()}, {"uz", uzbek()}, {"ky", kyrgyz()},
  };
  return all;
}

}  // namespace

// Filled during this file's dynamic initialisation, so code that runs earlier, in another file's
// static initialisation, may find it still empty. A new language needs its code here, in langNames
// and in tables(); with the last one missing, textsOf() answers with empty texts instead of an
// error.
const std::vector<std::string> langOrder = {"ru", "kk", "en", "uz", "ky"};

// These names also end the Lang text of the matching record ("Язык: Русский"), so a change of
// spelling has to be made in both places. Being const, the map has no operator[]; lookups need
// find() or at().
const std::map<std::string, std::string> langNames = {
    {"ru", "Русский"}, {"kk", "Қазақша"}, {"en", "English"}, {"uz", "O‘zbekcha"}, {"ky", "Кыргызча"},
};

// Binding this reference calls tables(), so the map is built during start-up even if nothing asked
// for a text before. Code in this file calls tables() directly, since the reference itself may not
// be bound yet while other files initialise.
const std::map<std::string, Texts>& textsByLang = tables();

// Codes are matched exactly: "en" is found, while "EN" or "en-US" gives the empty record. The
// returned reference stays good until static objects are destroyed at exit, because neither the
// map nor the empty record changes.
const Texts& textsOf(std::string_view code) {
  // Static because the function returns a reference; a local record would be gone by the time the
  // caller read it.
  static const Texts none;
  const auto& all = tables();
  // The map's default comparison takes std::string keys only, so the view has to be turned into a
  // string for the search.
  auto it = all.find(std::string(code));
  return it == all.end() ? none : it->second;
}

// The language is read again on every call, so after session.lang changes the next L() gives the
// new texts. A reference taken earlier keeps pointing to the old language's record, which is why
// uninstallerEvent() calls L() again after setting the language.
const Texts& L() { return textsOf(session.lang); }

// This is a plain search and replace, not printf formatting: other percent signs in the text have
// no meaning. With "about %s left" and "20" the result is "about 20 left".
std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  // The search runs once, before the insertion, so a "%s" inside the value, for example in a file
  // path or an error detail, is not expanded. A text without the placeholder comes back unchanged
  // and the value is dropped. Both characters are ASCII, so the match cannot fall inside a
  // multi-byte UTF-8 letter.
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Returns the number without a unit; the unit is part of the texts, as in Size and Speed. For
// 1572864 bytes the whole part is 1 and the low 20 bits are 524288; times ten and divided by 2^20
// that is exactly 5, so the result is "1.5" for "en" and "1,5" for the others.
std::string mb(std::int64_t bytes, std::string_view code) {
  // Tenths of 2^20 bytes in integers, the exact value rounded half to even;
  // a negative count keeps its sign, as printf would show it.
  const bool negative = bytes < 0;
  // The subtraction is done on unsigned values, where wrapping is defined. Negating the signed
  // number instead would overflow for the smallest std::int64_t, whose magnitude, 2^63, fits only
  // the unsigned type.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  // The low 20 bits are what remains below a whole megabyte. Multiplying them by ten before
  // shifting puts the tenths digit above bit 20 and leaves the part to be rounded below it.
  const std::uint64_t fraction = (magnitude & 0xFFFFF) * 10;  // below 10 * 2^20
  // The second term is at most 9, so it never spills into the whole megabytes.
  std::uint64_t tenths = (magnitude >> 20) * 10 + (fraction >> 20);
  const std::uint64_t rest = fraction & 0xFFFFF;
  // 0x80000 is half of a tenth. Exact ties occur only at a quarter and three quarters of a
  // megabyte: 262144 bytes give 2 tenths, which is even and stays "0.2", while 786432 give 7,
  // which is odd and becomes "0.8". Rounding the combined count lets a carry reach the whole part:
  // 1048575 bytes give 9 tenths, rounded up to 10, and show as "1.0".
  if (rest > 0x80000 || (rest == 0x80000 && tenths % 2 == 1)) ++tenths;
  // The sign comes from the byte count, not from the rounded number, so -1 byte gives "-0.0". It
  // has to be written separately, as tenths holds the magnitude alone.
  std::string out = negative ? "-" : "";
  out += std::to_string(tenths / 10);
  // An unknown or empty code also gets the comma.
  out += code == "en" ? '.' : ',';
  // The remainder is between 0 and 9, so adding it to '0' gives exactly one digit, and a whole
  // number of megabytes still ends in a zero.
  out += static_cast<char>('0' + tenths % 10);
  return out;
}

}  // namespace tarvik
