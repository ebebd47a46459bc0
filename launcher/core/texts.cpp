/*
 * Finds the text for a key in the current language. load fetches a catalogue as JSON from the
 * updater program, lookup searches it first and the small built-in table second, and T returns the
 * key itself when both have nothing. Texts can therefore be asked for before load has run or after
 * it has failed.
 */
#include "core/texts.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/tools.h"
#include "core/settings.h"

namespace varnok::launcher {

namespace {

// Shown even without an updater: the manifest check, the unexpected-error text and the three
// buttons of the error dialog, in the catalogue's language order.
struct Fallback {
    std::string_view key;
    // Indexed by the language's position in languageCodes(), so a change of order there must be
    // repeated in every row.
    std::array<std::string_view, 8> text;
};
constexpr Fallback kFallback[] = {
    {"stage_manifest",
     {"Suche nach Updates …", "Checking for updates …", "Güncellemeler denetleniyor …", "Sprawdzanie aktualizacji …", "Se caută actualizări …", "Buscando actualizaciones …", "Recherche de mises à jour …", "Ricerca aggiornamenti …"}},
    {"err_other",
     {"Unerwarteter Fehler. Details stehen im Protokoll:", "Unexpected error. Details are in the log:", "Beklenmeyen hata. Ayrıntılar günlükte:", "Nieoczekiwany błąd. Szczegóły znajdują się w dzienniku:", "Eroare neașteptată. Detaliile sunt în jurnal:", "Error inesperado. Los detalles están en el registro:", "Erreur inattendue. Les détails se trouvent dans le journal :", "Errore imprevisto. I dettagli sono nel registro:"}},
    {"btn_retry",
     {"Erneut versuchen", "Try again", "Yeniden dene", "Spróbuj ponownie", "Încearcă din nou", "Reintentar", "Réessayer", "Riprova"}},
    {"btn_logs",
     {"Protokoll öffnen", "Open log", "Günlüğü aç", "Otwórz dziennik", "Deschide jurnalul", "Abrir registro", "Ouvrir le journal", "Apri registro"}},
    {"btn_quit",
     {"Beenden", "Quit", "Çık", "Zakończ", "Ieșire", "Salir", "Quitter", "Esci"}},
};

}  // namespace

std::optional<std::string> Texts::lookup(std::string_view key) const {
    if (auto it = texts_.find(std::string(key)); it != texts_.end()) return it->second;
    const auto& codes = languageCodes();
    // A language that is not listed gives codes.size(). With eight codes that is 8, which fails
    // the size test below, so no fallback is found instead of reading past the row.
    const size_t lang = size_t(std::find(codes.begin(), codes.end(), lang_) - codes.begin());
    for (const auto& f : kFallback) {
        if (f.key == key && lang < f.text.size()) return std::string(f.text[lang]);
    }
    return std::nullopt;
}

std::string Texts::T(std::string_view key) const {
    return lookup(key).value_or(std::string(key));
}

void Texts::load(const std::string& updater) {
    const Captured r = runCapture(updater, {"texts", lang_});
    if (r.status != 0) return;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // ends the load.
    nlohmann::json doc = nlohmann::json::parse(r.output, nullptr, false);
    if (!doc.is_object()) return;
    std::map<std::string, std::string> texts;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // One value that is not a string rejects the whole catalogue: {"a":"x","b":3} leaves
        // texts_ as it was, since the new map is moved in only at the end.
        if (!it.value().is_string()) return;
        texts[it.key()] = it.value().get<std::string>();
    }
    texts_ = std::move(texts);
}

}  // namespace varnok::launcher
