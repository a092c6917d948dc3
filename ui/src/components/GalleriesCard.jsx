import { formatDateTime, useTranslation } from '../i18n/index.js';
import { isBlank } from '../paths.js';
import { KeyHint, ProblemText } from './common.jsx';

function GalleryRow({ gallery, active, deleting, onView, onDelete }) {
  const { t, i18n } = useTranslation();
  // Members a service may leave out: without them the row is as it always was.
  const submitted = formatDateTime(gallery.submittedAt, i18n.language);
  const limited = Number.isInteger(gallery.selectionLimit) && gallery.selectionLimit > 0;
  return (
    <div className="row gallery-row" data-testid="gallery-row" data-gallery-id={gallery.id}>
      <div className="gallery-info">
        <strong>{gallery.name}</strong>
        <span className="hint">
          {t('galleries.counts', { selected: gallery.selectedCount, total: gallery.photoCount })}
        </span>
        {limited && (
          <span className="hint" data-testid="gallery-limit">
            {t('galleries.limit', { selected: gallery.selectedCount, limit: gallery.selectionLimit })}
          </span>
        )}
        {submitted && (
          <span className="hint submitted" data-testid="gallery-submitted">
            {t('galleries.submitted', { date: submitted })}
          </span>
        )}
      </div>
      <div className="row-actions">
        <button
          type="button"
          className={active ? 'primary' : undefined}
          data-testid="gallery-view"
          onClick={onView}
        >
          {active ? t('galleries.active') : t('galleries.view')}
        </button>
        <button type="button" data-testid="gallery-delete" disabled={deleting} onClick={onDelete}>
          {deleting ? t('galleries.deleting') : t('galleries.delete')}
        </button>
      </div>
    </div>
  );
}

export default function GalleriesCard({ manage, apiKey, onOpenSettings }) {
  const { t } = useTranslation();
  const { galleries, galleriesLoading, galleriesError, deleteError, activeGalleryId, deletingGalleryId } = manage;

  return (
    <section className="card">
      <h2>{t('galleries.sectionTitle')}</h2>
      <div className="row">
        <button
          type="button"
          data-testid="galleries-refresh"
          disabled={isBlank(apiKey) || galleriesLoading}
          onClick={() => manage.refreshGalleries()}
        >
          {galleriesLoading ? t('galleries.refreshing') : t('galleries.refresh')}
        </button>
      </div>
      {isBlank(apiKey) && (
        <KeyHint data-testid="galleries-needs-key" text={t('galleries.needsKey')} onOpenSettings={onOpenSettings} />
      )}
      {galleriesError && (
        <ProblemText data-testid="galleries-error" error={galleriesError} onOpenSettings={onOpenSettings} />
      )}
      {deleteError && <ProblemText data-testid="delete-error" error={deleteError} onOpenSettings={onOpenSettings} />}
      {galleries && galleries.length === 0 && (
        <p className="hint" data-testid="galleries-empty">
          {t('galleries.empty')}
        </p>
      )}
      {galleries && galleries.length > 0 && (
        <div className="gallery-list">
          {galleries.map((gallery) => (
            <GalleryRow
              key={gallery.id}
              gallery={gallery}
              active={gallery.id === activeGalleryId}
              deleting={gallery.id === deletingGalleryId}
              onView={() => manage.viewGallery(gallery)}
              onDelete={() => manage.deleteGallery(gallery)}
            />
          ))}
        </div>
      )}
    </section>
  );
}
