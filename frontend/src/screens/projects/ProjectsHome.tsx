import { ArrowRight, BookOpen, Plus, RefreshCw, Trash2 } from "lucide-react";
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { createProject, deleteProject, fetchProjects, thumbUrl } from "@/lib/api";
import { askConfirm } from "@/lib/confirm";
import { apiErrorText } from "@/lib/errors";
import { IconButton } from "@/screens/IconButton";
import { StudioFrame } from "@/screens/StudioFrame";
import { isNarrated, isProjectBusy, type Project } from "@/screens/workspace/model";

/** What a series card shows of its project. */
export function cardFacts(project: Project) {
  const chapters = project.chapters ?? [];
  const firstPanel = chapters.find((chapter) => (chapter.panels ?? []).length > 0)?.panels[0] ?? null;
  const busy = isProjectBusy(project);
  return {
    firstPanel,
    chapterCount: chapters.length,
    narrated: chapters.filter((chapter) => isNarrated(chapter)).length,
    busy,
    status: busy ? "Processing" : project.export_video ? "MP4 ready" : "In progress",
  };
}

export function ProjectsHome() {
  const navigate = useNavigate();
  const [projects, setProjects] = useState<Project[]>([]);
  const [title, setTitle] = useState("");
  const [working, setWorking] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState("");

  const load = useCallback(async () => {
    try {
      const list = await fetchProjects();
      setProjects(Array.isArray(list) ? list : []);
      setError("");
    } catch (failure) {
      setError(apiErrorText(failure));
    } finally {
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const create = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = title.trim();
    if (!trimmed) return;
    setWorking(true);
    try {
      const project = await createProject({ title: trimmed });
      navigate(`/project/${project.id}`);
    } catch (failure) {
      toast.error(apiErrorText(failure));
    } finally {
      setWorking(false);
    }
  };

  const remove = async (project: Project) => {
    if (!(await askConfirm(`Delete "${project.title}" and its saved media?`))) return;
    setWorking(true);
    try {
      try {
        await deleteProject(project.id);
      } catch (failure) {
        toast.error(apiErrorText(failure));
      }
      await load();
    } finally {
      setWorking(false);
    }
  };

  return (
    <StudioFrame header={{ home: true }}>
      <div className="free-section-heading">
        <div>
          <h2>Your series</h2>
          <span className="free-muted">{`${projects.length} projects`}</span>
        </div>
        <IconButton icon={RefreshCw} title="Refresh projects" onClick={load} />
      </div>
      <form className="free-create" data-tour="projects" onSubmit={create}>
        <Input
          aria-label="Series title"
          placeholder="Series title"
          maxLength={160}
          value={title}
          onChange={(event) => setTitle(event.target.value)}
        />
        <Button className="free-primary" type="submit" disabled={working || !title.trim()}>
          <Plus aria-hidden="true" />
          New series
        </Button>
      </form>
      {error && (
        <p className="free-error" role="alert">
          {error}
        </p>
      )}
      {!loaded && <p role="status">Loading projects...</p>}
      {loaded && !error && projects.length === 0 && (
        <div className="free-empty">
          <BookOpen aria-hidden="true" />
          <h3>No series yet</h3>
          <p>Your next vaduz starts here.</p>
        </div>
      )}
      <div className="free-projects">
        {projects.map((project) => {
          const facts = cardFacts(project);
          const picture = facts.firstPanel ? thumbUrl(facts.firstPanel.path) : null;
          return (
            <div className="free-project" key={project.id}>
              <Link className="free-project-link" to={`/project/${project.id}`}>
                {picture ? (
                  <img src={picture} alt={`${project.title} panel`} />
                ) : (
                  <span className="free-project-placeholder">
                    <BookOpen aria-hidden="true" />
                  </span>
                )}
                <div className="free-project-text">
                  <h3>{project.title}</h3>
                  <p className="free-muted">{`${facts.chapterCount} chapters / ${facts.narrated} narrated`}</p>
                  <small className={facts.busy ? "free-active" : facts.status === "In progress" ? "free-muted" : undefined}>
                    {facts.status}
                  </small>
                </div>
                <ArrowRight aria-hidden="true" />
              </Link>
              <IconButton
                icon={Trash2}
                title="Delete series"
                label={`Delete ${project.title}`}
                disabled={working || facts.busy}
                onClick={() => remove(project)}
              />
            </div>
          );
        })}
      </div>
    </StudioFrame>
  );
}
