"""Libraries the end-to-end tests fill (the input of orvella-e2e-library fill)."""

TOPICS = ["Budget review", "Standup", "Roadmap", "Hiring", "Design critique", "Customer call"]


def meetings_library():
    """30 sessions: 5 in "Work", 3 in "Clients" > "Acme", 1 in "Clients", the rest unfiled;
    three speakers, two filed in "Team"."""
    sessions = []
    for index in range(30):
        folder = "work" if index < 5 else "acme" if index < 8 else "clients" if index == 8 else None
        session = {
            "key": f"s{index}",
            "title": f"{TOPICS[index % len(TOPICS)]} {index + 1}",
            "startedAt": f"2025-03-{index + 1:02d}T{9 + index % 8:02d}:30:00Z",
            "duration": 600 + 60 * index,
            "speakers": ["ana", "ben"] if index % 2 else ["cleo"],
            "entries": [
                {"text": f"Welcome to item {index + 1}.", "speaker": "ana" if index % 2 else "cleo"},
                {"text": "The numbers for the quarter are in.", "speaker": "ben" if index % 2 else "cleo",
                 "source": "systemAudio"},
            ],
        }
        if folder:
            session["folder"] = folder
        sessions.append(session)
    return {
        "folders": [
            {"key": "work", "name": "Work", "domain": "sessions"},
            {"key": "clients", "name": "Clients", "domain": "sessions"},
            {"key": "acme", "name": "Acme", "domain": "sessions", "parent": "clients"},
            {"key": "team", "name": "Team", "domain": "speakers"},
        ],
        "speakers": [
            {"key": "ana", "name": "Ana", "folder": "team"},
            {"key": "ben", "name": "Ben", "folder": "team"},
            {"key": "cleo", "name": "Cleo"},
        ],
        "sessions": sessions,
    }
